#pragma once
// The long-running host's own search structure over the archive search index: the
// paths of the stored rows in result order with a trigram index over them, so that the
// indexed search does not read the whole table for every keystroke. The stored rows stay
// the source of truth: the structure is used only while the store's change count says it
// is current, the rows it finds are read from the store in the same read transaction, and
// otherwise (not built yet, out of date, LIKE wildcards in the text) the search runs on
// the store as search_archive does while the structure is rebuilt on a thread of its own.
// Either way the answer is the one search_archive gives, in the same order.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/archive/database_index.h"
#include "engine/store/database.h"

namespace ravlo {

class ArchiveSearchCache {
public:
    explicit ArchiveSearchCache(Database database);
    ~ArchiveSearchCache();  // waits for a rebuild in progress
    ArchiveSearchCache(const ArchiveSearchCache&) = delete;
    ArchiveSearchCache& operator=(const ArchiveSearchCache&) = delete;

    struct Answer {
        std::vector<ArchiveIndexRow> rows;
        bool from_memory = false;  // false: answered by the store's own search
    };

    // The rows search_archive(database, text, limit) gives, in its order.
    Answer search(std::string_view text, std::optional<std::size_t> limit = 500);

    // Builds the structure from the stored index on the calling thread. Store errors
    // reach the caller and leave the previous structure in place.
    void rebuild();
    // Waits until no background rebuild runs.
    void wait_idle();

    struct Snapshot;

private:
    void start_rebuild();
    std::shared_ptr<const Snapshot> current() const;

    Database database_;
    mutable std::mutex mutex_;  // guards the fields below
    std::shared_ptr<const Snapshot> snapshot_;
    bool rebuilding_ = false;
    bool stopping_ = false;
    std::thread worker_;
    std::condition_variable idle_;
    std::mutex build_mutex_;  // one build at a time
};

}  // namespace ravlo
