/*
 * Merges one customer folder of the archive into another, lists the merges already made, undoes
 * one of them, and suggests which customer folders have similar names. A merge runs in two steps:
 * preview_folder_merge records the size and time of the source files and of those they collide
 * with in a MergePlan, and execute_folder_merge refuses to start if the disk no longer matches it.
 * Execution copies the source into a new recovery folder, places the files through an
 * ArchiveChange, writes a JSON record, and then removes the source. Undo follows the same pattern:
 * preview_undo_folder_merge turns that record into an UndoPlan with a list of blockers, and
 * execute_undo_folder_merge acts on it. Name suggestions can be held in a FolderSuggestionCache,
 * whose kept result is shared between threads.
 */
#include "host/folder_merge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <glob.h>
#include <utility>

#include <fmt/format.h>

#include "engine/archive/archive_change.h"
#include "engine/store/security.h"
#include "host/archive_status.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/similarity.h"
#include "support/times.h"

namespace ravlo {

namespace {

// ---------------------------------------------------------------------------------------
// Small helpers

std::string text_of(const Json& record, const char* key) {
    // A missing key and a value that is not a string both give an empty text, so callers test for
    // empty and need no separate check for a damaged record.
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// What is at a path, links not followed.
enum class Entry { None, File, Folder, Link, Other };

// Any lstat failure gives None, so an entry that cannot be examined looks the same as one that is
// missing. facts is filled in for every kind except None, and for a link it describes the link
// itself.
Entry entry_at(const fs::path& path, struct stat* facts = nullptr) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Entry::None;
    if (facts) *facts = st;
    if (S_ISLNK(st.st_mode)) return Entry::Link;
    if (S_ISDIR(st.st_mode)) return Entry::Folder;
    if (S_ISREG(st.st_mode)) return Entry::File;
    return Entry::Other;
}

bool is_plain_folder(const fs::path& path) { return entry_at(path) == Entry::Folder; }

// The stamp of a regular file that is not a link.
std::optional<FileStamp> own_stamp(const fs::path& path) { return file_stamp(path, false, LinkRule::NoFollow); }

// An id shorter than eight characters comes back whole. The result goes into the hidden folder
// names used by the merge and by the undo.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

// Key of a path for comparisons that ignore letter case and separator form.
std::string path_key(const fs::path& path) { return casefold(replace_all(path.string(), "\\", "/")); }

// Used while another exception is being handled: the error code is dropped and nothing is thrown,
// so the first failure is the one the caller sees.
void remove_tree_quietly(const fs::path& path) noexcept {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Makes one new folder; fails when anything is already there.
void make_new_folder(const fs::path& path) {
    // mkdir fails if the name is taken, so a copy cannot mix its files into a folder that was
    // already there. The parent must exist, because just the last level is made.
    if (::mkdir(path.c_str(), 0777) != 0)
        throw RuntimeFailure(fmt::format("Cannot create folder {}: {}", path.string(), std::strerror(errno)));
    fsync_directory(path.parent_path());
}

// Copies the access and modification times. The result of the call is ignored, so a failure costs
// the timestamps and not the copy.
void set_folder_times(const fs::path& path, const struct stat& from) {
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Names of the entries of a folder, or nullopt when it cannot be listed.
std::optional<std::vector<std::string>> folder_entries(const fs::path& folder) {
    // The whole listing is given up if reading stops on an error. A partial list would let a merge
    // overlook files and then remove them with the source.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    // readdir returns null both at the end of the folder and on an error. Clearing errno first is
    // what tells the two apart after the loop.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Saved before closedir, which may set errno itself.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

// Every file below root at any depth, hidden ones included, in the order of the case-folded
// full path text. Links and anything that is neither a file nor a folder refuse the walk.
std::vector<fs::path> walk_files(const fs::path& root) {
    std::vector<fs::path> files;
    // Folders still to visit are kept in a list and not handled by recursion, so deep nesting does
    // not use up the call stack. The visiting order does not matter, since the files are sorted at
    // the end.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path folder = std::move(pending.back());
        pending.pop_back();
        auto names = folder_entries(folder);
        if (!names) throw InputError("File is inaccessible: " + folder.string());
        for (const auto& name : *names) {
            fs::path path = folder / name;
            const Entry entry = entry_at(path);
            if (entry == Entry::None) throw InputError("File is inaccessible: " + path.string());
            if (entry == Entry::Link) throw InputError("Linked items cannot be merged: " + path.string());
            if (entry == Entry::Folder) {
                pending.push_back(path);
            } else if (entry == Entry::File) {
                files.push_back(path);
            } else {
                // A pipe, socket or device cannot be copied safely.
                throw InputError("File is inaccessible: " + path.string());
            }
        }
    }
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(files.size());
    // The folded text is built as its own value before the pair takes over the path, so moving the
    // path in the same call does not empty the key.
    for (auto& file : files) keyed.emplace_back(casefold(file.string()), std::move(file));
    // Paths that are equal after case folding, such as A.pdf and a.pdf, are ordered by their exact
    // bytes. The order must be the same on every walk, because holds_planned_files compares a new
    // walk with the plan position by position. All paths share the root text, so renaming the root
    // keeps the order.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.native() < b.second.native();
    });
    files.clear();
    for (auto& [key, file] : keyed) files.push_back(std::move(file));
    return files;
}

// Copies the folder `from` to the new folder `to` with every file and sub-folder, keeping
// timestamps. Gives the SHA-256 of every copied file by its path relative to `from`.
std::map<std::string, std::string> copy_tree(const fs::path& from, const fs::path& to,
                                             const std::string& verification_prefix) {
    // Keys are relative to the tree's root: with from = /r/Smith, the file /r/Smith/2024/1.pdf is
    // entered as 2024/1.pdf. They match MergeFileRecord::relative_path, which is how
    // keep_source_backup finds its hashes.
    std::map<std::string, std::string> hashes;
    struct Folder {
        fs::path source;
        fs::path target;
        struct stat facts;
    };
    std::vector<Folder> folders;  // times are set after the content, deepest last made first
    struct stat root_facts;
    if (entry_at(from, &root_facts) != Entry::Folder) throw RuntimeFailure("Folder is unavailable: " + from.string());
    make_new_folder(to);
    folders.push_back({from, to, root_facts});
    // The list grows while it is being worked through, so the loop counts by index and tests the
    // size again on each turn. Sub-folders found here are handled in later turns.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Taken as copies and not as references: the push_back below can move the list's storage
        // and would leave references dangling.
        const fs::path source = folders[i].source;
        const fs::path target = folders[i].target;
        auto names = folder_entries(source);
        if (!names) throw RuntimeFailure("File is inaccessible: " + source.string());
        for (const auto& name : *names) {
            const fs::path item = source / name;
            struct stat facts;
            const Entry entry = entry_at(item, &facts);
            if (entry == Entry::None) throw RuntimeFailure("File is inaccessible: " + item.string());
            if (entry == Entry::Link) throw RuntimeFailure("Linked items cannot be merged: " + item.string());
            if (entry == Entry::Folder) {
                // The sub-folder is made at once, before its content is copied in a later turn, so
                // an empty folder is copied too.
                make_new_folder(target / name);
                folders.push_back({item, target / name, facts});
            } else if (entry == Entry::File) {
                VerifiedCopyOptions options;
                options.create_parents = false;
                options.verification_message = verification_prefix + name;
                hashes[item.lexically_relative(from).string()] = verified_copy(item, target / name, options);
            } else {
                throw RuntimeFailure("File is inaccessible: " + item.string());
            }
        }
    }
    // Adding an entry to a folder changes its modification time, so times set when the folder was
    // made would be lost again. By now nothing more is written into the tree.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) set_folder_times(it->target, it->facts);
    return hashes;
}

// Resolves a folder setting that must exist.
fs::path resolve_existing(const fs::path& path) {
    // The existence test is made on the resolved path, while the error message shows the path as
    // it was given.
    fs::path resolved = resolve_path(path);
    if (!path_exists(resolved)) throw RuntimeFailure("No such file or directory: " + path.string());
    return resolved;
}

// ---------------------------------------------------------------------------------------
// Suggestions

// The bucket of a folder name: its first three letters or digits after case folding.
std::u32string bucket_key(const std::string& name) {
    // "A-1 Tools" folds to "a-1 tools" and gives "a1t". A name with fewer letters or digits gives
    // a shorter key ("A & B" gives "ab"), and names without any share the empty key. Since
    // suggestions compare names within one bucket, "Smith" (smi) and "Smyth" (smy) are never
    // compared.
    std::u32string key;
    for (char32_t c : to_u32(casefold(name))) {
        if (!is_letter_or_digit(c)) continue;
        key.push_back(c);
        if (key.size() == FOLDER_BUCKET_LENGTH) break;
    }
    return key;
}

// ---------------------------------------------------------------------------------------
// Recovery record reading

struct ManifestRead {
    fs::path path;       // resolved
    fs::path recovery_root;  // resolved
    // Once read_merge_manifest has returned, this is an object with a non-empty operation_id that
    // holds no separator. Its other fields are still unchecked.
    Json record;
};

// The common entry for the recovery listing and the undo preview. It checks where the record lies
// and that it can be used as an object; whether the merge can still be undone is decided by
// preview_undo_folder_merge.
ManifestRead read_merge_manifest(const SettingsMap& settings, const fs::path& manifest_path) {
    const std::string root_text = setting_value(settings, "recovery_path");
    if (root_text.empty()) throw InputError("The recovery folder is not configured");
    if (manifest_path.empty()) throw InputError("Choose a valid folder-merge recovery record");
    ManifestRead read;
    read.recovery_root = resolve_existing(root_text);
    read.path = resolve_existing(manifest_path);
    // Checked on the resolved paths, so what counts is where the record really lies and not how
    // the given path was written.
    if (!is_inside(read.path, read.recovery_root)) throw InputError("Merge recovery record is outside Ravlo Recovery");
    // execute_folder_merge builds its folder and file names from the same two constants. Changing
    // either of them would make existing records unreadable here.
    if (read.path.filename() != MERGE_MANIFEST_NAME ||
        !read.path.parent_path().filename().string().starts_with(MERGE_RECOVERY_PREFIX))
        throw InputError("Choose a valid folder-merge recovery record");
    // A read failure and a parse failure become one InputError, so the caller gets a fixed text
    // and not the details of the parser or the file system.
    try {
        read.record = parse_json(read_file(read.path), "The merge recovery record");
    } catch (const std::exception&) {
        throw InputError("The merge recovery record cannot be read");
    }
    if (!read.record.is_object()) throw InputError("The merge recovery record is invalid");
    const std::string id = text_of(read.record, "operation_id");
    // The id names hidden temporaries of the undo, so it must be a plain name part.
    if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        throw InputError("The merge recovery record is invalid");
    return read;
}

// A missing or null count is read as 0, while any other value that is not an integer, such as "3"
// or 3.5, gives nullopt. The listing then leaves the whole record out.
std::optional<std::int64_t> record_integer(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// Describes the entry itself without following a link, and notes whether it is a regular file. A
// file replaced by a link or a folder therefore no longer equals the state seen earlier.
std::optional<FileState> file_state(const fs::path& path) {
    struct stat st;
    const Entry entry = entry_at(path, &st);
    if (entry == Entry::None) return std::nullopt;
    return FileState{entry == Entry::File, static_cast<std::int64_t>(st.st_size), timespec_ns(st.st_mtim)};
}

// The one text form of the record, used for its first writing, its update after the source is
// gone, and its update by the undo.
std::string manifest_text(const Json& record) { return json_text(record, JsonStyle::Indented); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

void to_json(Json& json, const MergeFileRecord& record) {
    json = Json::object();
    json["relative_path"] = record.relative_path;
    json["source_path"] = record.source_path.string();
    json["destination_path"] = record.destination_path.string();
    json["size_bytes"] = record.size_bytes;
    json["source_modified_at"] = record.source_modified_at;
    json["conflict"] = record.conflict;
    json["action"] = record.action;
    json["result_path"] = record.result_path.string();
    // The two destination values are written only when the preview found a file at the destination
    // path. Readers must expect the keys to be absent for a file without a conflict.
    if (record.destination_modified_at) json["destination_modified_at"] = *record.destination_modified_at;
    if (record.destination_size) json["destination_size"] = *record.destination_size;
}

// This form is more than a reply: merge_record starts from it, so it ends up in the recovery
// record on disk. The undo reads source_path, destination_path, file_count and files back from
// there, so renaming one of these keys would break the undo of merges already recorded.
void to_json(Json& json, const MergePlan& plan) {
    json = Json::object();
    json["source_path"] = plan.source_path.string();
    json["destination_path"] = plan.destination_path.string();
    json["source_name"] = plan.source_name;
    json["destination_name"] = plan.destination_name;
    json["file_count"] = plan.file_count;
    json["total_bytes"] = plan.total_bytes;
    json["conflict_count"] = plan.conflict_count;
    json["unresolved_count"] = plan.unresolved_count;
    Json files = Json::array();
    for (const auto& record : plan.files) files.push_back(record);
    json["files"] = std::move(files);
    Json decisions = Json::object();
    for (const auto& [path, decision] : plan.decisions) decisions[path] = decision;
    json["decisions"] = std::move(decisions);
    json["recovery_root"] = plan.recovery_root;
    json["api_calls"] = 0;
    json["source_outcome"] = MERGE_SOURCE_OUTCOME;
}

// The observed file states are left out, so an UndoPlan cannot be rebuilt from its JSON form. The
// undo has to be given the plan object itself.
void to_json(Json& json, const UndoPlan& plan) {
    json = Json::object();
    json["manifest_path"] = plan.manifest_path.string();
    json["operation_id"] = plan.operation_id;
    json["source_path"] = plan.source_path.string();
    json["destination_path"] = plan.destination_path.string();
    json["source_backup"] = plan.source_backup.string();
    json["file_count"] = plan.file_count;
    Json created = Json::array();
    for (const auto& path : plan.created_paths) created.push_back(path.string());
    json["created_paths"] = std::move(created);
    Json replaced = Json::array();
    for (const auto& pair : plan.replaced_paths)
        replaced.push_back(Json{{"destination", pair.destination.string()}, {"backup", pair.backup.string()}});
    json["replaced_paths"] = std::move(replaced);
    json["blockers"] = plan.blockers;
    json["can_undo"] = plan.can_undo;
    json["api_calls"] = 0;
    json["summary"] = UNDO_SUMMARY;
}

// ---------------------------------------------------------------------------------------
// Inventory

std::vector<std::string> plain_customer_folders(const std::string& root) {
    auto entries = read_customer_folders(root);
    // An archive folder that cannot be read gives an empty list, the same as one without customer
    // folders.
    if (!entries) return {};
    std::sort(entries->plain_names.begin(), entries->plain_names.end());
    // The names are a member of a local object, so without the explicit move the return would copy
    // the list.
    return std::move(entries->plain_names);
}

// Compares the names within each bucket and keeps the best matches for each folder. The result's
// similar list runs parallel to its names list and holds positions in it, so neither may be
// reordered alone.
FolderSuggestions suggest_similar_folders(const std::vector<std::string>& names,
                                          const std::set<std::string>& ignored_pair_keys) {
    struct Folder {
        std::string name;
        std::string folded;
        std::u32string folded32;
        std::u32string bucket;
    };
    std::vector<Folder> folders;
    folders.reserve(names.size());
    for (const auto& name : names) {
        Folder folder{name, casefold(name), {}, bucket_key(name)};
        folder.folded32 = to_u32(folder.folded);
        folders.push_back(std::move(folder));
    }
    // The exact name breaks ties between names that differ only in letter case, so the result does
    // not depend on the order in which the names were passed in.
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return a.folded != b.folded ? a.folded < b.folded : a.name < b.name;
    });

    // Grouping first keeps the costly comparison to names with the same beginning, where comparing
    // every pair of a large archive would grow with the square of its size.
    std::map<std::u32string, std::vector<std::size_t>> buckets;
    for (std::size_t i = 0; i < folders.size(); ++i) buckets[folders[i].bucket].push_back(i);

    FolderSuggestions suggestions;
    suggestions.similar.resize(folders.size());
    // Holds pair keys and not a running count, so a key met from both of its folders is counted
    // once.
    std::set<std::string> pairs;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const Folder& folder = folders[i];
        std::vector<std::pair<double, std::size_t>> candidates;
        for (std::size_t j : buckets[folder.bucket]) {
            if (j == i) continue;
            const double score = similarity_ratio(folder.folded32, folders[j].folded32);
            // A score exactly at the threshold still counts as similar.
            if (score < FOLDER_SIMILARITY_THRESHOLD) continue;
            if (ignored_pair_keys.count(similarity_pair_key(folder.name, folders[j].name))) continue;
            candidates.emplace_back(score, j);
        }
        // The highest score comes first. Equal scores are ordered by name backwards, so "Acme B"
        // stands before "Acme A"; this also decides which of them survive the limit below.
        std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            return to_u32(folders[a.second].name) > to_u32(folders[b.second].name);
        });
        // The limit applies to each folder separately, so A can list B although B, with better
        // matches of its own, does not list A. Such a pair is still counted; a pair cut from both
        // lists is not.
        if (candidates.size() > MAX_SIMILAR_FOLDERS) candidates.resize(MAX_SIMILAR_FOLDERS);
        for (const auto& [score, j] : candidates) {
            suggestions.similar[i].push_back(j);
            pairs.insert(similarity_pair_key(folder.name, folders[j].name));
        }
    }
    suggestions.names.reserve(folders.size());
    // The names are moved out last, because the sorting and the pair keys above still read them.
    // The order stays the same, so the stored positions remain valid.
    for (auto& folder : folders) suggestions.names.push_back(std::move(folder.name));
    suggestions.similarity_count = pairs.size();
    return suggestions;
}

// Hands out a shared pointer taken under the lock. The caller can go on reading the record without
// the lock even when another thread puts a new one in its place, since a kept record is never
// changed.
std::shared_ptr<const FolderSuggestionCache::Kept> FolderSuggestionCache::kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

std::shared_ptr<const FolderSuggestions> FolderSuggestionCache::get(const std::vector<std::string>& names,
                                                                    const std::set<std::string>& ignored_pair_keys) {
    // The usual case: the same listing in the same order. Compared outside every lock.
    auto last = kept();
    // Compares the unsorted listing directly, which saves sorting the names when nothing has
    // changed.
    if (last && last->ignored == ignored_pair_keys && last->listed == names) return last->suggestions;

    // The suggestions depend on which folders there are and not on their order. After a call with
    // [A, B], a call with [B, A] fails the test above but matches here.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const auto same_folders = [&](const std::shared_ptr<const Kept>& kept) {
        return kept && kept->ignored == ignored_pair_keys && kept->sorted == sorted;
    };
    const auto keep = [&](std::shared_ptr<const FolderSuggestions> suggestions, bool computed) {
        // This moves the sorted list into the new record, so keep may run once per call and
        // same_folders must not be used after it. Storing the names as listed lets the next call
        // in this order take the quick way.
        auto next = std::make_shared<const Kept>(Kept{names, std::move(sorted), ignored_pair_keys, suggestions});
        std::lock_guard lock(mutex_);
        kept_ = std::move(next);
        if (computed) ++computations_;
        return suggestions;
    };
    if (same_folders(last)) return keep(last->suggestions, false);  // the same folders in another order

    // One thread compares; the others that arrive meanwhile wait here and take its result.
    std::lock_guard computing(computing_);
    // Looked up again because another thread may have finished the same comparison while this one
    // waited. The short lock on the kept record is taken inside the long computing lock and never
    // the other way round, which rules out a deadlock between the two.
    last = kept();
    if (same_folders(last)) return keep(last->suggestions, false);
    // The comparison runs while the argument is being built, so it still reads the sorted list
    // before keep moves it away.
    return keep(std::make_shared<const FolderSuggestions>(suggest_similar_folders(sorted, ignored_pair_keys)), true);
}

// Counts the comparisons actually carried out; results reused from the kept record do not raise
// it.
std::size_t FolderSuggestionCache::computations() const {
    std::lock_guard lock(mutex_);
    return computations_;
}

namespace {

std::shared_ptr<const FolderSuggestions> suggestions_for(const std::string& root,
                                                         const std::set<std::string>& ignored_pair_keys,
                                                         FolderSuggestionCache* cache) {
    // The folder is listed anew on every call, with or without a cache. The cache saves the
    // comparison of the names, so a new or renamed folder is noticed at the next call.
    const std::vector<std::string> names = plain_customer_folders(root);
    if (cache) return cache->get(names, ignored_pair_keys);
    return std::make_shared<const FolderSuggestions>(suggest_similar_folders(names, ignored_pair_keys));
}

}  // namespace

Json list_customer_folders(const SettingsMap& settings, const std::set<std::string>& ignored_pair_keys,
                           FolderSuggestionCache* cache) {
    const std::string root_text = setting_value(settings, "sorted_path");
    const auto suggestions = suggestions_for(root_text, ignored_pair_keys, cache);
    const auto& names = suggestions->names;

    Json items = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const fs::path path = fs::path(root_text) / names[i];
        Json similar = Json::array();
        for (std::size_t j : suggestions->similar[i]) similar.push_back(names[j]);
        // A folder can disappear between the listing and this line. Its row is then kept with the
        // text of a default time, so one failed lookup does not spoil the whole reply.
        std::string modified;
        try {
            modified = file_mtime_text(path);
        } catch (const std::exception&) {
            modified = iso_utc(TimePoint{});
        }
        items.push_back(Json{{"name", names[i]},
                             {"path", path.string()},
                             {"file_count", nullptr},
                             {"pdf_count", nullptr},
                             {"size_bytes", nullptr},
                             {"modified_at", modified},
                             {"similar", std::move(similar)}});
    }
    Json reply = Json::object();
    // Taken before the list is moved into the reply, after which its size no longer tells the
    // number of rows.
    const std::size_t count = items.size();
    reply["items"] = std::move(items);
    reply["count"] = count;
    reply["root"] = root_text;
    reply["similarity_count"] = suggestions->similarity_count;
    // The number of all ignored pairs passed in, including those whose folders are no longer in
    // the archive.
    reply["ignored_count"] = ignored_pair_keys.size();
    return reply;
}

std::size_t folder_similarity_count(const std::vector<std::string>& names,
                                    const std::set<std::string>& ignored_pair_keys, FolderSuggestionCache* cache) {
    // Goes through the same cache as list_customer_folders, so both give the same number for the
    // same folders and ignored pairs.
    if (cache) return cache->get(names, ignored_pair_keys)->similarity_count;
    return suggest_similar_folders(names, ignored_pair_keys).similarity_count;
}

// ---------------------------------------------------------------------------------------
// Merge preview

namespace {

// Resolves one chosen customer folder: a direct sub-folder of the resolved archive folder.
fs::path customer_folder(const fs::path& archive, const fs::path& chosen) {
    // Shared by several checks below, so a path that cannot be resolved, is not a folder or lies
    // elsewhere gives the same answer.
    const char* outside = "Choose a customer folder inside the configured archive";
    if (chosen.empty()) throw InputError(outside);
    fs::path resolved;
    try {
        resolved = resolve_path(chosen);
    } catch (const std::exception&) {
        throw InputError(outside);
    }
    if (!is_folder_following_links(resolved) || !is_inside(resolved, archive)) throw InputError(outside);
    // With the archive at /a, the folder /a/Smith is accepted, while /a/Smith/2024 lies inside the
    // archive but is refused here because its parent is /a/Smith.
    if (resolved.parent_path() != archive)
        throw InputError("Choose a direct customer folder inside the configured archive");
    return resolved;
}

// A text outside the list is not an error: the preview treats it like a missing decision and
// counts the conflict as unresolved.
bool valid_decision(std::string_view decision) {
    return std::find(CONFLICT_ACTIONS.begin(), CONFLICT_ACTIONS.end(), decision) != CONFLICT_ACTIONS.end();
}

}  // namespace

// Builds the plan that execute_folder_merge carries out. decisions is looked up by the exact
// relative path of a source file, so the caller usually previews once to learn the conflicts and
// again with the choices. Any unresolved conflict is reported in the plan but stops the execution.
MergePlan preview_folder_merge(const SettingsMap& settings, const fs::path& source, const fs::path& destination,
                               const std::map<std::string, std::string>& decisions) {
    const std::string archive_text = setting_value(settings, "sorted_path");
    if (archive_text.empty()) throw InputError("Choose a customer folder inside the configured archive");
    fs::path archive;
    try {
        archive = resolve_path(archive_text);
    } catch (const std::exception&) {
        throw InputError("Choose a customer folder inside the configured archive");
    }
    MergePlan plan;
    plan.source_path = customer_folder(archive, source);
    plan.destination_path = customer_folder(archive, destination);
    // Compared after resolving, so two spellings that lead to the same folder count as one.
    if (plan.source_path == plan.destination_path)
        throw InputError("Source and destination must be different customer folders");
    plan.source_name = plan.source_path.filename().string();
    plan.destination_name = plan.destination_path.filename().string();
    plan.decisions = decisions;
    // An empty setting is accepted here so the preview still works; check_merge_still_planned
    // refuses it before anything is written.
    plan.recovery_root = setting_value(settings, "recovery_path");

    for (const fs::path& file : walk_files(plan.source_path)) {
        const std::optional<FileStamp> facts = own_stamp(file);
        if (!facts) throw InputError("File is inaccessible: " + file.string());
        MergeFileRecord record;
        // For the source /a/Smith, the file /a/Smith/2024/1.pdf gets the relative path 2024/1.pdf,
        // and with the destination /a/Jones it is meant for /a/Jones/2024/1.pdf.
        record.relative_path = file.lexically_relative(plan.source_path).string();
        record.source_path = file;
        record.destination_path = plan.destination_path / record.relative_path;
        record.size_bytes = facts->size;
        record.source_modified_at = facts->modified_ns;
        // The result path equals the destination path unless the file is kept beside the existing
        // one under a new name, which is set further down.
        record.result_path = record.destination_path;

        // A linked folder in the destination would lead the file out of it (into another
        // customer's folder or out of the archive), where neither rollback nor undo reach.
        fs::path on_the_way = plan.destination_path;
        for (const auto& part : fs::path(record.relative_path).parent_path()) {
            on_the_way /= part;
            const Entry folder = entry_at(on_the_way);
            // Nothing can exist below a folder that is missing, so the remaining levels need no
            // check.
            if (folder == Entry::None) break;
            if (folder == Entry::Link) throw InputError("Linked items cannot be merged: " + on_the_way.string());
        }

        if (path_exists(record.destination_path)) {
            const std::optional<FileStamp> dest = own_stamp(record.destination_path);
            if (!dest) throw InputError("Destination path is not a normal file: " + record.destination_path.string());
            record.destination_modified_at = dest->modified_ns;
            record.destination_size = dest->size;
            bool identical = false;
            // Files of different size cannot be equal, so 1200 against 1300 bytes is settled
            // without reading either. Hashes are computed only when the sizes match.
            if (dest->size == facts->size) {
                try {
                    identical = sha256_file(file) == sha256_file(record.destination_path);
                } catch (const RuntimeFailure&) {
                    throw InputError("File is inaccessible: " + file.string());
                }
            }
            // An identical file is still counted as a conflict and still needs a decision; the
            // word merely tells the user that nothing would be lost either way.
            record.conflict = identical ? "identical" : "different";
            auto decision = decisions.find(record.relative_path);
            const std::string chosen = decision == decisions.end() ? std::string() : decision->second;
            // One "cancel" ends the whole preview and not just this file. It is tested before the
            // list of valid actions, so no plan with a cancelled file is returned.
            if (chosen == "cancel") throw InputError("Merge cancelled for " + record.relative_path);
            if (valid_decision(chosen)) {
                record.action = chosen;
                // The free name is chosen now so the user sees it in the preview. It is not
                // reserved, which is why execution tests again that the path is still free.
                if (chosen == "keep_both_rename_source") record.result_path = unique_path(record.destination_path);
            } else {
                record.action.clear();
                ++plan.unresolved_count;
            }
            ++plan.conflict_count;
        }
        plan.total_bytes += record.size_bytes;
        plan.files.push_back(std::move(record));
    }
    plan.file_count = static_cast<std::int64_t>(plan.files.size());
    // The walk collects files, so a source that holds nothing but empty sub-folders is refused as
    // well.
    if (plan.files.empty()) throw InputError("The source customer folder contains no files");
    return plan;
}

// ---------------------------------------------------------------------------------------
// Merge execution

namespace {

// Raised both by the check before the merge and by set_source_aside after the files are placed,
// since the source can change at either time.
const char* const SOURCE_CHANGED = "The source folder changed after preview; preview the merge again";
const char* const DESTINATION_CHANGED = "The destination folder changed after preview; preview the merge again";

// Turns the planned size and time back into a stamp that matches_stamp can compare with the file
// on disk.
FileStamp planned_source(const MergeFileRecord& record) {
    return FileStamp{record.size_bytes, record.source_modified_at, {}};
}

// True while the files below `folder` are exactly the planned ones, each as planned.
bool holds_planned_files(const fs::path& folder, const MergePlan& plan) {
    std::vector<fs::path> now_there;
    // If the folder cannot be walked, for example because a link has appeared in it, that counts
    // as a change and not as a separate error.
    try {
        now_there = walk_files(folder);
    } catch (const std::exception&) {
        return false;
    }
    if (now_there.size() != plan.files.size()) return false;
    // Relies on walk_files giving the order it gave at the preview. Relative paths are compared,
    // so the check works for the source folder and also after it has been renamed by
    // set_source_aside.
    for (std::size_t i = 0; i < now_there.size(); ++i) {
        const MergeFileRecord& record = plan.files[i];
        if (now_there[i].lexically_relative(folder).string() != record.relative_path ||
            !matches_stamp(now_there[i], planned_source(record), LinkRule::NoFollow))
            return false;
    }
    return true;
}

// Nothing may have changed since the plan: the same files in the source, each with its
// time and size; every conflicting destination file as planned; no new destination file.
void check_merge_still_planned(const MergePlan& plan) {
    // These checks come before the first write, so a refusal here leaves the archive and the
    // recovery folder as they were.
    if (plan.unresolved_count != 0) throw InputError("Resolve every file conflict before merging");
    if (!is_plain_folder(plan.source_path) || !is_plain_folder(plan.destination_path))
        throw InputError("A selected customer folder is no longer available");
    if (plan.recovery_root.empty()) throw InputError("The recovery folder is not configured");
    // Otherwise the recovery copy would be written into the very folder being copied, and would
    // then be deleted together with the source.
    if (is_inside(plan.recovery_root, plan.source_path, true))
        throw InputError("The recovery folder cannot lie inside the source customer folder");
    if (!holds_planned_files(plan.source_path, plan)) throw InputError(SOURCE_CHANGED);
    for (const MergeFileRecord& record : plan.files) {
        if (record.conflict == "none") continue;
        // A real file never has the size -1, so a conflict without recorded destination values
        // fails the comparison and cannot slip through.
        const FileStamp planned{record.destination_size.value_or(-1), record.destination_modified_at.value_or(-1), {}};
        if (!matches_stamp(record.destination_path, planned, LinkRule::NoFollow)) throw InputError(DESTINATION_CHANGED);
    }
    for (const MergeFileRecord& record : plan.files) {
        // keep_destination writes nothing and keep_source expects a file at its target. The
        // others, new files and renamed ones, need a free path.
        if (record.action == "keep_destination" || record.action == "keep_source") continue;
        if (path_exists(record.result_path))
            throw InputError("Destination appeared after preview: " + record.result_path.string());
    }
}

// A complete verified copy of the source folder in the new recovery folder.
fs::path keep_source_backup(ArchiveChange& change, const MergePlan& plan, const fs::path& recovery_folder) {
    // Copies the complete source, including files whose conflict was decided as keep_destination,
    // because the undo rebuilds the folder from this copy alone. The copy lies under source/ with
    // the customer's own folder name.
    create_directories_durable(plan.recovery_root);
    change.make_recovery_folder(recovery_folder);
    const fs::path source_backup = recovery_folder / "source" / plan.source_name;
    make_new_folder(recovery_folder / "source");
    const auto copies = copy_tree(plan.source_path, source_backup, "Recovery-copy verification failed: ");
    // Each source file is read again and compared with the hash of its copy. A file altered after
    // it was copied, or one planned but absent from the copy, stops the merge while the source is
    // still in place.
    for (const MergeFileRecord& record : plan.files) {
        const std::string name = record.source_path.filename().string();
        auto copy = copies.find(record.relative_path);
        if (copy == copies.end() || sha256_file(record.source_path) != copy->second)
            throw RuntimeFailure("Recovery-copy verification failed: " + name);
    }
    return source_backup;
}

// One file into the destination: a new file, or (keep_source) the destination file
// replaced after its verified backup.
void place_merged_file(ArchiveChange& change, const MergePlan& plan, const MergeFileRecord& record,
                       const fs::path& recovery_folder, const std::string& id) {
    const bool keep_source = record.action == "keep_source";
    const fs::path folder = record.result_path.parent_path();
    // Reports the folders about to be made, from the deepest up to the first that exists. With
    // /a/Jones existing and a file going to /a/Jones/2024/May, it reports /a/Jones/2024/May and
    // then /a/Jones/2024. This must come before they are created, or none would be seen as
    // missing.
    for (fs::path f = folder; !path_exists(f) && is_inside(f, plan.destination_path); f = f.parent_path())
        change.made_folder(f);
    create_directories_durable(folder);

    const std::string name = record.result_path.filename().string();
    PlaceOptions options;
    options.create_parents = false;
    // The temporary lies in the target's own folder, so moving it into place stays on one file
    // system. The operation id keeps the names of two merges apart.
    options.temp_path = folder / ("." + id + "." + name + ".tmp");
    options.verification_message = "Destination-copy verification failed: " + name;
    if (keep_source) {
        // Mirrors the relative path below destination_items, so files of the same name from
        // different sub-folders do not collide. The place inside the recovery folder is also
        // required by the undo, which refuses backups outside it.
        const fs::path backup = recovery_folder / "destination_items" / record.relative_path;
        PlaceOptions recovery;
        recovery.verification_message =
            "Destination recovery verification failed: " + record.destination_path.filename().string();
        // The old destination file is backed up before it is replaced; in the opposite order its
        // content would already be gone.
        change.keep_recovery_copy(record.destination_path, backup, recovery);
        change.replace_with_copy(record.source_path, record.result_path, backup, options);
        return;
    }
    const std::string appeared = "Destination appeared after preview: " + record.result_path.string();
    if (path_exists(record.result_path)) throw InputError(appeared);
    // A file can still appear between the test above and the placement. Testing again after a
    // failure gives the user the message that fits, while any other failure is passed on
    // unchanged.
    try {
        change.place_copy(record.source_path, record.result_path, options);
    } catch (const RuntimeFailure&) {
        if (path_exists(record.result_path)) throw InputError(appeared);
        throw;
    }
}

Json merge_record(const MergePlan& plan, const std::string& id, const fs::path& recovery_folder,
                  const fs::path& source_backup, const ArchiveChange& change) {
    // Starts from the plan's JSON form and adds what really happened, including the id and the
    // folders the undo will need.
    Json record = plan;
    record["operation_id"] = id;
    record["completed_at"] = utc_now_text();
    record["recovery_folder"] = recovery_folder.string();
    record["source_backup"] = source_backup.string();
    // The lists come from the change itself and not from the plan. They are read before
    // place_merge_record runs, so the record's own path cannot be among them; the undo would
    // report a created path outside the destination as a blocker.
    Json created_paths = Json::array();
    for (const auto& path : change.created()) created_paths.push_back(path.string());
    record["created_paths"] = std::move(created_paths);
    Json replaced_paths = Json::array();
    for (const auto& pair : change.replaced())
        replaced_paths.push_back(Json{{"destination", pair.destination.string()}, {"backup", pair.backup.string()}});
    record["replaced_paths"] = std::move(replaced_paths);
    // Set to true after the source has really been deleted. A record that still says false belongs
    // to a merge whose last step did not finish.
    record["source_removed"] = false;
    return record;
}

// The record goes into place before the source is touched, so a merge whose source removal
// fails is still listed and can be undone; an undone change removes it again.
void place_merge_record(ArchiveChange& change, const fs::path& manifest, const Json& record) {
    // The text is first written under a temporary name, so the name that list_merge_recoveries
    // looks for does not appear with a half-written record behind it.
    const fs::path temporary = in_progress_path(manifest);
    change.write_temporary(temporary, manifest_text(record));
    change.place_temporary(temporary, manifest);
}

// The source folder is set aside under a hidden name and must then hold exactly the planned
// files: a file put there after the checks has no verified copy anywhere.
fs::path set_source_aside(const MergePlan& plan, const std::string& id) {
    // For the source Smith and an id beginning 1f2e3d4c, the new name is
    // .Smith.ravlo-merged-1f2e3d4c. It stays in the same parent folder, so a rename is enough and
    // no data is copied.
    const fs::path set_aside =
        plan.source_path.parent_path() / ("." + plan.source_name + ".ravlo-merged-" + short_id(id));
    rename_no_replace(plan.source_path, set_aside);
    // Checked after the rename and not before it: a program that opens files by the old path no
    // longer reaches this folder, so the answer cannot be outdated by such a late arrival.
    if (holds_planned_files(set_aside, plan)) return set_aside;
    // The folder gets its old name back before the error is raised. If the name has been taken in
    // the meantime, the rename fails and does not overwrite it.
    try {
        rename_no_replace(set_aside, plan.source_path);
    } catch (const std::exception&) {
        // Left under its hidden name beside the customer folders, untouched.
    }
    throw InputError(SOURCE_CHANGED);
}

void remove_set_aside_source(const MergePlan& plan, const fs::path& set_aside) {
    fault_point("folder_merge.remove_source " + set_aside.string());
    // Runs after the commit, so a failure raises an error but the merged files and the record
    // stay. The undo can work from those, as it restores the source from the recovery copy.
    std::error_code ec;
    fs::remove_all(set_aside, ec);
    if (ec) throw RuntimeFailure(fmt::format("Cannot remove {}: {}", set_aside.string(), ec.message()));
    flush_directory_quietly(plan.source_path.parent_path());
}

}  // namespace

// The order is what protects the files: recovery copy, placed files, record, renaming the source,
// commit, and deletion last. Everything up to the commit can still be taken back, while the
// deletion cannot, so no step that may refuse the merge should be moved behind it.
Json execute_folder_merge(const MergePlan& plan) {
    check_merge_still_planned(plan);
    const std::string id = uuid_operation_id();
    const fs::path recovery_folder =
        fs::path(plan.recovery_root) / (std::string(MERGE_RECOVERY_PREFIX) + recovery_folder_name(id));
    const fs::path manifest = recovery_folder / MERGE_MANIFEST_NAME;
    Json record;
    {
        ArchiveChange change;
        // All target paths are announced before the first one is written. The second argument is
        // true where an existing file is to be replaced, and the record's own path is announced as
        // well.
        for (const MergeFileRecord& file : plan.files)
            if (file.action != "keep_destination") change.plan_placement(file.result_path, file.action == "keep_source");
        change.plan_placement(manifest);
        const fs::path source_backup = keep_source_backup(change, plan, recovery_folder);
        for (const MergeFileRecord& file : plan.files)
            if (file.action != "keep_destination") place_merged_file(change, plan, file, recovery_folder, id);
        record = merge_record(plan, id, recovery_folder, source_backup, change);
        place_merge_record(change, manifest, record);
        // Comes before the commit because it can still find a changed source and throw, which
        // leaves the change uncommitted.
        const fs::path set_aside = set_source_aside(plan, id);
        change.commit();
        remove_set_aside_source(plan, set_aside);
    }
    // Writes the record a second time, now that the source is gone. The first version had to be in
    // place earlier so the merge could be undone even if the deletion failed.
    record["source_removed"] = true;
    write_file_atomic(manifest, manifest_text(record));
    // Added after the file is written, so the path is part of the reply but not of the record on
    // disk.
    record["manifest_path"] = manifest.string();
    return record;
}

// ---------------------------------------------------------------------------------------
// Recovery listing

Json list_merge_recoveries(const SettingsMap& settings) {
    Json items = Json::array();
    const std::string root = setting_value(settings, "recovery_path");
    // Nothing is raised from here: a missing setting or a folder that cannot be listed gives an
    // empty list with count 0.
    try {
        if (root.empty()) throw InputError("The recovery folder is not configured");
        std::vector<std::pair<std::int64_t, fs::path>> found;
        auto folders = folder_entries(root);
        if (!folders) throw RuntimeFailure("Cannot list " + root);
        for (const auto& name : *folders) {
            if (!name.starts_with(MERGE_RECOVERY_PREFIX)) continue;
            const fs::path manifest = fs::path(root) / name / MERGE_MANIFEST_NAME;
            struct stat st;
            // Recovery folders without a regular record file are passed over, such as one from a
            // merge that stopped before its record was placed.
            if (::stat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            found.emplace_back(timespec_ns(st.st_mtim), manifest);
        }
        // The newest record file comes first, judged by the file's time and not by completed_at.
        // Since the undo rewrites the record, an undone merge moves to the top. Equal times keep
        // the name order of the listing, which the stable sort preserves.
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [mtime, manifest] : found) {
            ManifestRead read;
            // One damaged record is skipped by itself, so it does not hide the others.
            try {
                read = read_merge_manifest(settings, manifest);
            } catch (const std::exception&) {
                continue;
            }
            const auto file_count = record_integer(read.record, "file_count");
            const auto conflict_count = record_integer(read.record, "conflict_count");
            if (!file_count || !conflict_count) continue;
            const std::string backup = text_of(read.record, "source_backup");
            const std::string undone = text_of(read.record, "undo_completed_at");
            // recovery_available says only that the recovery copy's folder exists. Whether the
            // undo is possible needs the full check of preview_undo_folder_merge, which also reads
            // and compares files.
            items.push_back(Json{{"manifest_path", manifest.string()},
                                 {"operation_id", text_of(read.record, "operation_id")},
                                 {"completed_at", text_of(read.record, "completed_at")},
                                 {"source_path", text_of(read.record, "source_path")},
                                 {"destination_path", text_of(read.record, "destination_path")},
                                 {"file_count", *file_count},
                                 {"conflict_count", *conflict_count},
                                 {"recovery_folder", manifest.parent_path().string()},
                                 {"recovery_available", !backup.empty() && is_folder_following_links(backup)},
                                 {"undo_completed", !undone.empty()},
                                 {"undo_completed_at", undone}});
        }
    } catch (const std::exception&) {
        // Rows collected before the failure are dropped too, so the reply never shows part of the
        // list as if it were complete.
        items = Json::array();
    }
    const std::size_t count = items.size();
    Json reply = Json::object();
    reply["items"] = std::move(items);
    reply["count"] = count;
    return reply;
}

// ---------------------------------------------------------------------------------------
// Undo

UndoPlan preview_undo_folder_merge(const SettingsMap& settings, const fs::path& manifest_path) {
    // Two kinds of trouble are kept apart. A record whose paths do not belong to this archive
    // raises InputError, while a state of the disk that prevents the undo becomes a blocker in the
    // plan, so the user sees all reasons at once.
    ManifestRead read = read_merge_manifest(settings, manifest_path);
    const Json& record = read.record;
    const std::string archive_text = setting_value(settings, "sorted_path");
    if (archive_text.empty()) throw InputError("The merge recovery paths are outside the configured archive");
    const fs::path archive = resolve_existing(archive_text);
    const fs::path record_folder = read.path.parent_path();

    UndoPlan plan;
    plan.manifest_path = read.path;
    plan.operation_id = text_of(record, "operation_id");
    const std::string source_text = text_of(record, "source_path");
    const std::string destination_text = text_of(record, "destination_path");
    const std::string backup_text = text_of(record, "source_backup");
    if (source_text.empty() || destination_text.empty())
        throw InputError("The merge recovery paths are outside the configured archive");
    // The recorded paths are resolved again before they are checked, because the record is a plain
    // file and what it names decides which files the undo deletes.
    plan.source_path = resolve_path(source_text);
    plan.destination_path = resolve_path(destination_text);
    plan.source_backup = backup_text.empty() ? fs::path() : resolve_path(backup_text);
    if (auto it = record.find("file_count"); it != record.end()) plan.file_count = *it;

    if (!is_inside(plan.source_path, archive) || !is_inside(plan.destination_path, archive))
        throw InputError("The merge recovery paths are outside the configured archive");
    // The same rule as for a merge: both must be direct sub-folders of the archive and must
    // differ. With the archive at /a, a recorded source of /a/Smith/2024 is refused.
    if (plan.source_path.parent_path() != archive || plan.destination_path.parent_path() != archive ||
        plan.source_path == plan.destination_path)
        throw InputError("The merge recovery customer paths are invalid");
    if (plan.source_backup.empty() || !is_inside(plan.source_backup, record_folder))
        throw InputError("The source recovery copy is outside its recovery record");

    auto& blockers = plan.blockers;
    // From here on findings are collected and not thrown. An empty undo_completed_at counts as not
    // undone.
    if (!text_of(record, "undo_completed_at").empty()) blockers.push_back("This merge has already been undone");
    if (path_exists(plan.source_path)) blockers.push_back("The original source folder now exists");
    if (!is_plain_folder(plan.destination_path)) blockers.push_back("The destination customer folder is unavailable");
    if (!is_plain_folder(plan.source_backup)) blockers.push_back("The source recovery copy is unavailable");

    // Where each merged file came from: result path to the source copy's file.
    // Looked up by the exact path first: names that differ only in letter case are two
    // files here, each with its own copy.
    std::map<std::string, fs::path> expected_exact;
    // The second choice, keyed without regard to letter case and separator form: /a/Jones/X.PDF
    // and /a/jones/x.pdf share one key. If two files fall on the same key, the later one stands
    // here, which is why the exact map is asked first.
    std::map<std::string, fs::path> expected;
    const Json files = record.contains("files") ? record["files"] : Json();
    bool map_valid = files.is_array();
    if (map_valid) {
        for (const Json& file : files) {
            if (!file.is_object() || !file.contains("result_path") || !file.contains("relative_path") ||
                !file["result_path"].is_string() || !file["relative_path"].is_string()) {
                // One bad entry makes the whole map invalid and blocks the undo, since a file
                // without its counterpart could not be compared.
                map_valid = false;
                break;
            }
            const fs::path result = resolve_path(file["result_path"].get<std::string>());
            const fs::path copy = resolve_path(join_native(plan.source_backup, file["relative_path"].get<std::string>()));
            // Tested after resolving, so a relative path with ".." in it cannot point to a file
            // outside the recovery copy.
            if (!is_inside(result, plan.destination_path) || !is_inside(copy, plan.source_backup)) {
                map_valid = false;
                break;
            }
            expected_exact[result.string()] = copy;
            expected[path_key(result)] = copy;
        }
    }
    if (!map_valid) blockers.push_back("The recovery file map is invalid");

    // A file the merge placed must still hold exactly what the source copy holds.
    auto check_placed = [&](const fs::path& path, const std::string& missing, const std::string& changed) {
        const fs::path* copy = nullptr;
        if (auto exact = expected_exact.find(path.string()); exact != expected_exact.end())
            copy = &exact->second;
        else if (auto folded = expected.find(path_key(path)); folded != expected.end())
            copy = &folded->second;
        // A file without an entry in the map is reported like a missing one, because there is
        // nothing to compare it with.
        if (!is_file_following_links(path) || !copy || !is_file_following_links(*copy)) {
            blockers.push_back(missing + path.string());
            return;
        }
        try {
            // Compares content and not time, so a file that was edited after the merge blocks the
            // undo and the user's work is not deleted.
            if (sha256_file(path) != sha256_file(*copy)) blockers.push_back(changed + path.string());
        } catch (const RuntimeFailure&) {
            blockers.push_back(missing + path.string());
            return;
        }
        // The size and time noted here let execute_undo_folder_merge see a later change without
        // hashing every file again.
        if (auto state = file_state(path)) plan.observed[path.string()] = *state;
    };

    const Json created = record.contains("created_paths") ? record["created_paths"] : Json::array();
    if (created.is_array()) {
        for (const Json& item : created) {
            const std::string text = item.is_string() ? item.get<std::string>() : std::string();
            const fs::path path = text.empty() ? fs::path() : resolve_path(text);
            // The undo deletes these files, so a path outside the destination folder is never
            // added to created_paths.
            if (text.empty() || !is_inside(path, plan.destination_path)) {
                blockers.push_back("Created-file path is outside the destination: " + text);
                continue;
            }
            plan.created_paths.push_back(path);
            check_placed(path, "A merged file is missing: ", "A merged file changed after the merge: ");
        }
    }
    const Json replaced = record.contains("replaced_paths") ? record["replaced_paths"] : Json::array();
    if (replaced.is_array()) {
        for (const Json& item : replaced) {
            const std::string destination = item.is_object() ? text_of(item, "destination") : std::string();
            const std::string backup = item.is_object() ? text_of(item, "backup") : std::string();
            ReplacedFile pair;
            if (!destination.empty()) pair.destination = resolve_path(destination);
            if (!backup.empty()) pair.backup = resolve_path(backup);
            // Both ends are checked: the file to overwrite must lie in the destination folder, and
            // its backup in this merge's own recovery folder.
            if (destination.empty() || backup.empty() || !is_inside(pair.destination, plan.destination_path) ||
                !is_inside(pair.backup, record_folder)) {
                blockers.push_back("A replaced-file recovery path is invalid");
                continue;
            }
            plan.replaced_paths.push_back(pair);
            // The destination now holds the merged file, so it is compared with the source's
            // recovery copy and not with the backup of the file it replaced. The backup is tested
            // separately below.
            check_placed(pair.destination, "A replaced destination file is missing: ",
                         "A replaced destination file changed after the merge: ");
            if (!is_file_following_links(pair.backup))
                blockers.push_back("The original destination recovery copy is missing: " + pair.backup.string());
        }
    }
    plan.can_undo = blockers.empty();
    return plan;
}

// Restores the source first, then deletes the merged files, puts replaced files back, and marks
// the record last. If copying the source fails, the destination has not been touched yet.
Json execute_undo_folder_merge(const UndoPlan& plan) {
    if (!plan.can_undo) throw InputError("This merge cannot be safely undone");
    const std::string source_name = plan.source_path.filename().string();
    // For Smith and an id beginning 1f2e3d4c this is .Smith.ravlo-undo-1f2e3d4c, beside the final
    // place, so that one rename completes the folder. One left over from an earlier attempt makes
    // the test below refuse.
    const fs::path temp =
        plan.source_path.parent_path() / ("." + source_name + ".ravlo-undo-" + short_id(plan.operation_id));
    if (path_exists(plan.source_path) || path_exists(temp))
        throw InputError("The original source location is no longer empty");
    // Every file the undo deletes or overwrites must be as the plan saw it.
    auto unchanged = [&](const fs::path& path) {
        // A path the preview did not record counts as changed, and so does a file that has
        // vanished since, because its state is then empty.
        auto seen = plan.observed.find(path.string());
        return seen != plan.observed.end() && file_state(path) == seen->second;
    };
    // Both lists are checked completely before the first change on disk, so a refusal here leaves
    // everything as it was.
    for (const auto& path : plan.created_paths)
        if (!unchanged(path)) throw InputError("This merge cannot be safely undone");
    for (const auto& pair : plan.replaced_paths)
        if (!unchanged(pair.destination)) throw InputError("This merge cannot be safely undone");

    // The source folder comes back first, verified against the recovery copy.
    try {
        // The copy is built under the hidden name and gets the customer's name when it is
        // complete, so a half-restored folder is never shown as the source. The recovery copy is
        // read a second time to compare it with the hashes from the copying.
        const auto copies = copy_tree(plan.source_backup, temp, "Restored source verification failed: ");
        for (const auto& [relative, hash] : copies)
            if (sha256_file(plan.source_backup / relative) != hash)
                throw RuntimeFailure("Restored source verification failed: " + fs::path(relative).filename().string());
        rename_no_replace(temp, plan.source_path);
    } catch (...) {
        // Clears the partial copy, which would otherwise make the next attempt refuse because the
        // hidden name is taken.
        remove_tree_quietly(temp);
        throw;
    }
    flush_directory_quietly(plan.source_path.parent_path());

    // The order of the set matters: a folder sorts before what lies in it, so walking it backwards
    // meets /a/Jones/2024/May before /a/Jones/2024. The other way round, the outer folder would
    // still hold the inner one and could not be removed.
    std::set<fs::path> emptied;
    for (const auto& path : plan.created_paths) {
        fault_point("undo_folder_merge.remove " + path.string());
        // A file that is already gone is what this step wants to reach, so it is not treated as a
        // failure.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw RuntimeFailure(fmt::format("Cannot remove {}: {}", path.string(), std::strerror(errno)));
        // Collects the folders above the file up to the destination but not the destination
        // itself. For /a/Jones/2024/May/1.pdf these are /a/Jones/2024/May and /a/Jones/2024.
        for (fs::path f = path.parent_path(); f != plan.destination_path && is_inside(f, plan.destination_path);
             f = f.parent_path())
            emptied.insert(f);
    }
    // Folders that held only merged files go too (deepest first; a folder with anything in it stays).
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) ::rmdir(it->c_str());
    for (const auto& pair : plan.replaced_paths) {
        const std::string name = pair.destination.filename().string();
        VerifiedCopyOptions options;
        // The merged file still stands at this path, since only created files were deleted above,
        // so the copy must be allowed to replace it.
        options.replace_existing = true;
        options.create_parents = false;
        // The full operation id becomes part of a file name here, which is why read_merge_manifest
        // refuses an id with a path separator.
        options.temp_path = pair.destination.parent_path() / ("." + plan.operation_id + "." + name + ".undo.tmp");
        options.verification_message = "Destination restore verification failed: " + name;
        verified_copy(pair.backup, pair.destination, options);
    }

    // The record is read again and extended, not built anew from the plan, so its other fields are
    // kept as the merge wrote them.
    Json record;
    try {
        record = parse_json(read_file(plan.manifest_path), "The merge recovery record");
    } catch (const std::exception&) {
        throw InputError("The merge recovery record cannot be read");
    }
    if (!record.is_object()) throw InputError("The merge recovery record is invalid");
    // Taken once, so the record and the reply carry the same time.
    const std::string completed = utc_now_text();
    record["undo_completed_at"] = completed;
    record["undo_source_restored"] = plan.source_path.string();
    // From now on the preview finds undo_completed_at and reports the merge as already undone.
    write_file_atomic(plan.manifest_path, manifest_text(record));

    Json result = plan;
    result["undo_completed_at"] = completed;
    // Looked up on disk at the end and not assumed from the steps above.
    result["source_restored"] = is_plain_folder(plan.source_path);
    // The recovery folder is not deleted by the undo, so the copies remain there along with the
    // updated record.
    result["recovery_retained"] = true;
    return result;
}

}  // namespace ravlo
