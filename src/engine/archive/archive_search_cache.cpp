#include "engine/archive/archive_search_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <span>
#include <unordered_map>
#include <utility>

#include "support/sqlite.h"

namespace ravlo {

namespace {

// The search compares ASCII letters without case and every other byte exactly, as
// SQLite's LIKE does for a pattern without wildcards.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint32_t trigram(const char* at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(at[1])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(at[2]));
}

// The distinct trigrams of a folded text, sorted.
void trigrams_of(std::string_view text, std::vector<std::uint32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) out.push_back(trigram(text.data() + i));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Runs one statement over raw rows; the build reads far too many rows for Row objects.
class RawQuery {
public:
    RawQuery(sqlite3* db, const char* sql) : db_(db) {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db), rc);
    }
    ~RawQuery() { sqlite3_finalize(stmt_); }
    RawQuery(const RawQuery&) = delete;
    RawQuery& operator=(const RawQuery&) = delete;

    bool next() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SqliteError(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string_view text(int column) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        if (data == nullptr) return {};
        return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A read transaction, so that the change count and the rows come from one state of the store.
class ReadTransaction {
public:
    explicit ReadTransaction(Connection& connection) : connection_(connection) { connection_.exec_script("BEGIN"); }
    ~ReadTransaction() {
        try {
            connection_.rollback();
        } catch (...) {
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Connection& connection_;
};

}  // namespace

struct ArchiveSearchCache::Snapshot {
    std::string generation;
    std::vector<std::int64_t> ids;       // row ids in the search's order
    std::string paths;                   // the rows' folded paths, one after another
    std::vector<std::uint32_t> offsets;  // where each path begins, and the end
    // Trigram postings: the rows (positions in the order above) whose path holds each key,
    // ascending. Keys held by more than half of the rows are left out (`common`): they
    // would select little, and the prefix every path shares would fill most of memory.
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> starts;  // postings of keys[i]: [starts[i], starts[i + 1])
    std::vector<std::uint32_t> postings;
    std::vector<std::uint32_t> common;

    std::string_view path(std::size_t position) const {
        return std::string_view(paths).substr(offsets[position], offsets[position + 1] - offsets[position]);
    }

    // nullopt: the key is common (no list); an empty span: no row holds it.
    std::optional<std::span<const std::uint32_t>> list(std::uint32_t key) const {
        if (std::binary_search(common.begin(), common.end(), key)) return std::nullopt;
        auto it = std::lower_bound(keys.begin(), keys.end(), key);
        if (it == keys.end() || *it != key) return std::span<const std::uint32_t>();
        const auto index = static_cast<std::size_t>(it - keys.begin());
        return std::span<const std::uint32_t>(postings.data() + starts[index], starts[index + 1] - starts[index]);
    }

    // Positions of the rows whose path holds every folded term, in order, at most `limit`.
    std::vector<std::uint32_t> match(const std::vector<std::string>& terms, std::size_t limit) const;
};

std::vector<std::uint32_t> ArchiveSearchCache::Snapshot::match(const std::vector<std::string>& terms,
                                                               std::size_t limit) const {
    std::vector<std::uint32_t> found;
    const auto count = static_cast<std::uint32_t>(ids.size());
    if (limit == 0) return found;
    std::vector<std::span<const std::uint32_t>> lists;
    std::vector<std::uint32_t> grams;
    std::vector<std::uint32_t> used;
    for (const auto& term : terms) {
        trigrams_of(term, grams);
        for (std::uint32_t key : grams) {
            if (std::find(used.begin(), used.end(), key) != used.end()) continue;
            used.push_back(key);
            auto postings_of = list(key);
            if (!postings_of) continue;
            if (postings_of->empty()) return found;  // no path holds this term
            lists.push_back(*postings_of);
        }
    }
    const auto holds_every_term = [&](std::uint32_t position) {
        const std::string_view text = path(position);
        for (const auto& term : terms)
            if (text.find(term) == std::string_view::npos) return false;
        return true;
    };
    if (lists.empty()) {
        for (std::uint32_t position = 0; position < count && found.size() < limit; ++position)
            if (holds_every_term(position)) found.push_back(position);
        return found;
    }
    std::sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    std::vector<std::size_t> cursors(lists.size(), 0);
    for (std::uint32_t position : lists[0]) {
        bool in_all = true;
        for (std::size_t l = 1; l < lists.size() && in_all; ++l) {
            const auto& other = lists[l];
            std::size_t& at = cursors[l];
            // Galloping search forward: the candidates come in ascending order.
            std::size_t step = 1;
            std::size_t high = at;
            while (high < other.size() && other[high] < position) {
                at = high;
                high += step;
                step *= 2;
            }
            at = static_cast<std::size_t>(
                std::lower_bound(other.begin() + static_cast<std::ptrdiff_t>(at),
                                 other.begin() + static_cast<std::ptrdiff_t>(std::min(high + 1, other.size())),
                                 position) -
                other.begin());
            if (at == other.size()) return found;  // no later candidate can be in this list
            in_all = other[at] == position;
        }
        if (in_all && holds_every_term(position)) {
            found.push_back(position);
            if (found.size() >= limit) break;
        }
    }
    return found;
}

ArchiveSearchCache::ArchiveSearchCache(Database database) : database_(std::move(database)) {}

ArchiveSearchCache::~ArchiveSearchCache() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
}

std::shared_ptr<const ArchiveSearchCache::Snapshot> ArchiveSearchCache::current() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void ArchiveSearchCache::rebuild() {
    std::lock_guard build(build_mutex_);
    auto snapshot = std::make_shared<Snapshot>();
    {
        Connection connection = database_.connect();
        ReadTransaction transaction(connection);
        snapshot->generation = archive_index_generation(connection);
        RawQuery rows(connection.handle(),
                      "SELECT id, path FROM archive_documents ORDER BY modified_at DESC, path COLLATE NOCASE ASC, "
                      "id ASC");
        while (rows.next()) {
            snapshot->ids.push_back(rows.integer(0));
            snapshot->offsets.push_back(static_cast<std::uint32_t>(snapshot->paths.size()));
            for (char c : rows.text(1)) snapshot->paths.push_back(fold(c));
        }
        snapshot->offsets.push_back(static_cast<std::uint32_t>(snapshot->paths.size()));
    }
    const std::size_t count = snapshot->ids.size();

    // Two passes over the trigrams of every path: count, then fill the lists in place.
    std::unordered_map<std::uint32_t, std::uint32_t> frequency;
    frequency.reserve(1u << 16);
    std::vector<std::uint32_t> grams;
    for (std::size_t i = 0; i < count; ++i) {
        trigrams_of(snapshot->path(i), grams);
        for (std::uint32_t key : grams) ++frequency[key];
    }
    // Small indexes keep every list: there the memory does not matter.
    const std::size_t common_above = count < 64 ? count : count / 2;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    kept.reserve(frequency.size());
    for (const auto& [key, n] : frequency) {
        if (n > common_above) {
            snapshot->common.push_back(key);
        } else {
            kept.emplace_back(key, n);
        }
    }
    frequency.clear();
    std::sort(snapshot->common.begin(), snapshot->common.end());
    std::sort(kept.begin(), kept.end());
    snapshot->keys.reserve(kept.size());
    snapshot->starts.reserve(kept.size() + 1);
    std::uint32_t total = 0;
    for (const auto& [key, n] : kept) {
        snapshot->keys.push_back(key);
        snapshot->starts.push_back(total);
        total += n;
    }
    snapshot->starts.push_back(total);
    kept.clear();
    kept.shrink_to_fit();
    snapshot->postings.resize(total);
    std::vector<std::uint32_t> fill(snapshot->starts.begin(), snapshot->starts.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        trigrams_of(snapshot->path(i), grams);
        for (std::uint32_t key : grams) {
            auto it = std::lower_bound(snapshot->keys.begin(), snapshot->keys.end(), key);
            if (it == snapshot->keys.end() || *it != key) continue;  // a common key
            snapshot->postings[fill[static_cast<std::size_t>(it - snapshot->keys.begin())]++] =
                static_cast<std::uint32_t>(i);
        }
    }

    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
}

void ArchiveSearchCache::start_rebuild() {
    std::lock_guard lock(mutex_);
    if (rebuilding_ || stopping_) return;
    // A worker that has ended (rebuilding_ false) no longer needs the mutex, so it can be
    // joined here.
    if (worker_.joinable()) worker_.join();
    rebuilding_ = true;
    try {
        worker_ = std::thread([this] {
            try {
                rebuild();
            } catch (...) {
                // The store's own search answers until a later search tries again.
            }
            std::lock_guard done(mutex_);
            rebuilding_ = false;
            idle_.notify_all();
        });
    } catch (const std::system_error&) {
        rebuilding_ = false;  // no thread to spare: the store keeps answering
    }
}

void ArchiveSearchCache::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !rebuilding_; });
}

ArchiveSearchCache::Answer ArchiveSearchCache::search(std::string_view text, std::optional<std::size_t> limit) {
    std::vector<std::string> terms = archive_search_terms(text);
    const auto snapshot = current();
    bool stale = snapshot == nullptr;
    // LIKE wildcards are left to the store, which matches them as LIKE does.
    if (snapshot && !has_like_wildcards(terms)) {
        for (auto& term : terms)
            for (auto& c : term) c = fold(c);
        // A connection of the store's pool: opening one costs as much as reading the rows.
        std::optional<Answer> found = database_.run([&](Connection& connection) -> std::optional<Answer> {
            ReadTransaction transaction(connection);
            if (archive_index_generation(connection) != snapshot->generation) return std::nullopt;
            const std::vector<std::uint32_t> positions = snapshot->match(terms, limit.value_or(snapshot->ids.size()));
            std::vector<std::int64_t> ids;
            ids.reserve(positions.size());
            for (std::uint32_t position : positions) ids.push_back(snapshot->ids[position]);
            Answer answer;
            answer.rows = archive_index_rows(connection, ids);
            // With the same change count every row is there; should one be missing, some
            // writer did not count its change, and the store answers.
            if (answer.rows.size() != ids.size()) return std::nullopt;
            return answer;
        });
        if (found) {
            drop_supplements_beside_archived_sets(found->rows);
            found->from_memory = true;
            return std::move(*found);
        }
        stale = true;
    }
    if (stale) start_rebuild();
    Answer answer;
    answer.rows = search_archive(database_, text, limit);
    return answer;
}

}  // namespace ravlo
