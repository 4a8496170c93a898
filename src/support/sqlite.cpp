/*
 * Runs SQL on SQLite connections and lends connections out per database file. Queries and writes
 * go through a KeptStatement, which takes a prepared statement from the connection's cache or
 * prepares one, binds, steps and copies rows into Row objects. execute opens a write transaction
 * by itself, and its changes last only once commit runs, since closing a connection rolls back.
 * The pool lends connections as leases; a lease that ends returns its connection to the idle list
 * or closes it, then lets a waiting thread go on. One mutex guards the pool's lists, and
 * connections taken off them are closed after it is released.
 */
#include "support/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <thread>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "support/json_text.h"

namespace ravlo {

namespace {

// Bounds both SQLite's own busy handler and the retry loop in enable_wal.
constexpr int BUSY_TIMEOUT_MS = 10'000;

// Throws the error last recorded on the handle; without a handle only the generic text for the
// code is available. The extended code is preferred, and the given code stands in when the handle
// reports 0.
[[noreturn]] void fail(sqlite3* db, int code, std::string_view context = {}) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (!context.empty()) message = fmt::format("{} ({})", message, context);
    int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
    throw SqliteError(message, extended != 0 ? extended : code);
}

}  // namespace

// The statements a connection keeps prepared, by their text.
struct Connection::StatementCache {
    struct Entry {
        sqlite3_stmt* stmt = nullptr;
        // A value of the cache's uses counter, not a time: the smallest one marks the statement
        // unused for longest.
        std::uint64_t last_used = 0;
        bool in_use = false;
    };
    // A std::map because KeptStatement holds a pointer to its entry, which must stay valid while
    // nested calls add or remove other entries. std::less<> allows lookup by string_view without
    // building a string.
    std::map<std::string, Entry, std::less<>> entries;
    std::uint64_t uses = 0;

    void finalize_all() {
        for (auto& [sql, entry] : entries) sqlite3_finalize(entry.stmt);
        entries.clear();
    }

    // Room for one more: the least recently used statement not in use goes.
    bool make_room() {
        if (entries.size() < KEPT_STATEMENTS) return true;
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (!it->second.in_use && (oldest == entries.end() || it->second.last_used < oldest->second.last_used))
                oldest = it;
        }
        // With every kept statement in use nothing can be evicted, and the caller's statement
        // stays outside the cache.
        if (oldest == entries.end()) return false;
        sqlite3_finalize(oldest->second.stmt);
        entries.erase(oldest);
        return true;
    }
};

// A prepared statement for one call: a kept one of the connection when its text was run
// before (and it is not in use further up the stack), else a new one, kept when there is room.
// Reset with its parameters cleared (kept) or finalised (not kept) on every path out.
class KeptStatement {
public:
    KeptStatement(Connection& connection, std::string_view sql) : db_(connection.db_) {
        if (!connection.statements_) {  // a connection moved from: SQLite refuses its null handle
            prepare(sql);
            return;
        }
        Connection::StatementCache& cache = *connection.statements_;
        const auto found = cache.entries.find(sql);
        if (found != cache.entries.end() && !found->second.in_use) {
            entry_ = &found->second;
            // Marks the statement as taken, so a nested call with the same SQL prepares its own
            // instead of resetting this one in the middle of its rows.
            entry_->in_use = true;
            entry_->last_used = ++cache.uses;
            stmt_ = entry_->stmt;
            return;
        }
        prepare(sql);
        // When the text is cached but in use, the second copy is not stored: the map has one entry
        // per text, and this copy is finalised in the destructor.
        if (found == cache.entries.end() && cache.make_room()) {
            entry_ = &cache.entries.emplace(std::string(sql), Connection::StatementCache::Entry{stmt_, ++cache.uses, true})
                          .first->second;
        }
    }
    ~KeptStatement() {
        if (entry_ != nullptr) {
            // The reset ends the statement's read even when rows are left, as after query_one; an
            // unreset statement would keep its lock. Its return code only repeats an error that
            // step has already thrown.
            sqlite3_reset(stmt_);
            // sqlite3_reset keeps bound values, so they are cleared separately and do not stay in
            // memory with the idle statement.
            sqlite3_clear_bindings(stmt_);
            entry_->in_use = false;
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;

    void bind(const std::vector<SqlValue>& params) {
        // Checked up front because SQLite treats an unbound parameter as NULL without reporting an
        // error.
        int expected = sqlite3_bind_parameter_count(stmt_);
        if (expected != static_cast<int>(params.size())) {
            throw SqliteError(fmt::format("statement expects {} parameters, {} given", expected, params.size()),
                              SQLITE_RANGE);
        }
        for (int i = 0; i < static_cast<int>(params.size()); ++i) {
            // SQLite numbers parameters from 1, the vector from 0.
            int index = i + 1;
            int rc = std::visit(
                [&](const auto& value) -> int {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>) {
                        return sqlite3_bind_null(stmt_, index);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        return sqlite3_bind_int64(stmt_, index, value);
                    } else if constexpr (std::is_same_v<T, double>) {
                        return sqlite3_bind_double(stmt_, index, value);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the parameters need not
                        // outlive the bind. An empty string is bound as empty text and not as
                        // NULL, since data() is not a null pointer.
                        return sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                                   SQLITE_UTF8);
                    } else {
                        return sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(),
                                                   SQLITE_TRANSIENT);
                    }
                },
                params[static_cast<std::size_t>(i)]);
            if (rc != SQLITE_OK) fail(db_, rc);
        }
    }

    // Steps once; true when a row is ready.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, rc);
    }

    // Copies the current row out of the statement. The pointers SQLite returns for text and blobs
    // last only until the next step or reset, so nothing in the result may refer to them.
    Row row() const {
        Row result;
        int count = sqlite3_column_count(stmt_);
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            std::string column = name != nullptr ? name : std::string();
            // The type is read before any value, because a column access that converts the value
            // can change what SQLite reports as its type.
            switch (sqlite3_column_type(stmt_, i)) {
                case SQLITE_INTEGER:
                    result.set(std::move(column), static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
                    break;
                case SQLITE_FLOAT:
                    result.set(std::move(column), sqlite3_column_double(stmt_, i));
                    break;
                case SQLITE_TEXT: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                    // Asked for after the text pointer, so that the size belongs to the UTF-8
                    // form. Passing it on keeps text with embedded NUL characters whole.
                    int size = sqlite3_column_bytes(stmt_, i);
                    result.set(std::move(column), std::string(text != nullptr ? text : "",
                                                              static_cast<std::size_t>(size)));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
                    int size = sqlite3_column_bytes(stmt_, i);
                    result.set(std::move(column),
                               Blob{std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size))});
                    break;
                }
                default:
                    result.set(std::move(column), nullptr);
                    break;
            }
        }
        return result;
    }

private:
    // Compiles exactly one statement into stmt_. It runs inside the constructor, where a throw
    // means the destructor will not run, so a statement refused here has to be finalised here.
    void prepare(std::string_view sql) {
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                                    &tail);
        if (rc != SQLITE_OK) fail(db_, rc);
        // For text holding only blanks or comments SQLite reports success but gives no statement.
        if (stmt_ == nullptr) throw SqliteError("empty statement", SQLITE_MISUSE);
        const char* end = sql.data() + sql.size();
        // tail points just past the first statement. "SELECT 1; " passes, since only blanks and
        // semicolons follow; "SELECT 1; SELECT 2" is refused, and so is a comment after the
        // semicolon.
        for (const char* p = tail; p != nullptr && p < end; ++p) {
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                sqlite3_finalize(stmt_);
                stmt_ = nullptr;
                throw SqliteError("only one statement may be run per call", SQLITE_MISUSE);
            }
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    Connection::StatementCache::Entry* entry_ = nullptr;  // null: not kept
};

// ---- SqliteError -----------------------------------------------------------------------

bool SqliteError::is_constraint() const { return (code_ & 0xff) == SQLITE_CONSTRAINT; }
// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, which is SQLITE_BUSY.
bool SqliteError::is_busy() const { return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED; }

// ---- Row -------------------------------------------------------------------------------

bool Row::has(std::string_view column) const {
    return std::any_of(values_.begin(), values_.end(), [&](const auto& entry) { return entry.first == column; });
}

// The lookup behind all typed getters: an unknown column throws out_of_range, so a misspelt name
// is not taken for NULL. Names are compared exactly, including case.
const SqlValue& Row::value(std::string_view column) const {
    for (const auto& [name, value] : values_) {
        if (name == column) return value;
    }
    throw std::out_of_range(fmt::format("no column \"{}\" in the result row", column));
}

bool Row::is_null(std::string_view column) const {
    return std::holds_alternative<std::nullptr_t>(value(column));
}

// Numbers are formatted and blob bytes returned unchanged. NULL gives "", so a caller that must
// tell it from empty text uses optional_text.
std::string Row::text(std::string_view column) const {
    const SqlValue& v = value(column);
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return format_float(*d);
    if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
    return {};
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

// Reals lose their fraction (2.9 gives 2) and NULL gives 0. Text has to be an integer from end to
// end: "12" gives 12, while "12a", " 12" and "+12" throw, as does a blob.
std::int64_t Row::integer(std::string_view column) const {
    const SqlValue& v = value(column);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v)) {
        std::int64_t parsed = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), parsed);
        if (ec == std::errc() && end == s->data() + s->size()) return parsed;
        throw std::invalid_argument(fmt::format("column \"{}\" holds no integer", column));
    }
    if (std::holds_alternative<std::nullptr_t>(v)) return 0;
    throw std::invalid_argument(fmt::format("column \"{}\" holds no integer", column));
}

std::optional<std::int64_t> Row::optional_integer(std::string_view column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

// NULL gives 0.0. Text must be used up by std::stod: for "1.5x" it reads 3 of 4 characters, so the
// call throws.
double Row::real(std::string_view column) const {
    const SqlValue& v = value(column);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (std::holds_alternative<std::nullptr_t>(v)) return 0.0;
    if (const auto* s = std::get_if<std::string>(&v)) {
        try {
            std::size_t used = 0;
            double parsed = std::stod(*s, &used);
            if (used == s->size()) return parsed;
        } catch (const std::exception&) {
        }
    }
    throw std::invalid_argument(fmt::format("column \"{}\" holds no number", column));
}

std::optional<double> Row::optional_real(std::string_view column) const {
    if (is_null(column)) return std::nullopt;
    return real(column);
}

// Keeps column names unique. When a query returns two columns named "id", the later value replaces
// the earlier one and keeps its position, so such columns need aliases to be read separately.
void Row::set(std::string column, SqlValue value) {
    for (auto& entry : values_) {
        if (entry.first == column) {
            entry.second = std::move(value);
            return;
        }
    }
    values_.emplace_back(std::move(column), std::move(value));
}

// ---- Connection ------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), statements_(std::make_unique<StatementCache>()) {}

Connection Connection::open(const std::filesystem::path& path, bool create, bool wal) {
    // SQLite's memory statistics take one process-wide mutex on every allocation, which
    // many threads at once queue on; nothing here reads them. (Only possible before SQLite
    // starts; a later call is refused and changes nothing.)
    static const bool statistics_off [[maybe_unused]] = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's lock per connection, so one connection must not be used by two
    // threads at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (create) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite usually hands out a handle even when opening fails, and it must be closed. The
        // message is copied first because it belongs to that handle.
        sqlite3_close_v2(db);
        throw SqliteError(fmt::format("{}: {}", message, path.string()), rc);
    }
    Connection connection(db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // SQLite keeps this setting per connection and not in the file, so it is set on each open.
    connection.exec_script("PRAGMA foreign_keys = ON");
    if (wal) connection.enable_wal();
    return connection;
}

void Connection::enable_wal() {
    // Switching a new file to WAL needs an exclusive lock, and SQLite reports a clash with
    // another connection doing the same at once as busy without calling the busy handler;
    // so the switch is retried here for as long as the busy timeout.
    std::optional<Row> mode;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (;;) {
        try {
            mode = query_one("PRAGMA journal_mode = WAL");
            break;
        } catch (const SqliteError& error) {
            // Errors other than busy or locked are passed on at once; a clash is passed on only
            // after the deadline.
            if (!error.is_busy() || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!mode || mode->text("journal_mode") != "wal") {
        throw SqliteError("the database could not be switched to WAL mode", SQLITE_ERROR);
    }
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The old handle is closed (rolling back) by the temporary's destructor.
        Connection old(std::move(*this));
        db_ = std::exchange(other.db_, nullptr);
        statements_ = std::move(other.statements_);
    }
    return *this;
}

// The order matters: statements are finalised first, because sqlite3_close_v2 keeps a handle with
// open statements alive until the last one is gone. A transaction still open is then rolled back.
Connection::~Connection() {
    if (db_ == nullptr) return;
    if (statements_) statements_->finalize_all();
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
}

// Lets go of the handle without any SQLite call, leaving its memory and descriptor behind.
// forget_after_fork needs this because SQLite does not allow a connection to be carried across a
// fork, not even to close it.
void Connection::abandon() noexcept {
    // The kept statements belong to the handle let go: neither finalised nor used again.
    if (statements_) statements_->entries.clear();
    db_ = nullptr;
}

std::size_t Connection::kept_statement_count() const { return statements_ ? statements_->entries.size() : 0; }

std::vector<Row> Connection::query(std::string_view sql, const std::vector<SqlValue>& params) {
    KeptStatement statement(*this, sql);
    statement.bind(params);
    std::vector<Row> rows;
    while (statement.step()) rows.push_back(statement.row());
    return rows;
}

// Steps at most once, so further rows are neither read nor reported.
std::optional<Row> Connection::query_one(std::string_view sql, const std::vector<SqlValue>& params) {
    KeptStatement statement(*this, sql);
    statement.bind(params);
    if (!statement.step()) return std::nullopt;
    return statement.row();
}

// Opens a write transaction when none is active and leaves it open, so several calls form one unit
// until commit or rollback. The rows a statement returns are stepped through and dropped, because
// it is complete only at SQLITE_DONE.
int Connection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
    begin_immediate();
    KeptStatement statement(*this, sql);
    statement.bind(params);
    while (statement.step()) {
    }
    return sqlite3_changes(db_);
}

// The rowid is that of the connection's latest successful insert, so it describes this call only
// when the statement really added a row.
std::int64_t Connection::insert(std::string_view sql, const std::vector<SqlValue>& params) {
    execute(sql, params);
    return sqlite3_last_insert_rowid(db_);
}

void Connection::exec_script(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        int extended = sqlite3_extended_errcode(db_);
        throw SqliteError(message, extended != 0 ? extended : rc);
    }
}

// IMMEDIATE takes the write lock at the start, so a clash with another writer is waited for here
// and not met halfway, when a read would have to turn into a write.
void Connection::begin_immediate() {
    if (in_transaction()) return;
    exec_script("BEGIN IMMEDIATE");
}

// Autocommit is off exactly while a transaction is open. SQLite may end one itself after some
// errors, so the handle is asked and no flag is kept here.
bool Connection::in_transaction() const { return db_ != nullptr && !sqlite3_get_autocommit(db_); }

void Connection::commit() {
    if (!in_transaction()) return;
    exec_script("COMMIT");
}

void Connection::rollback() {
    if (!in_transaction()) return;
    exec_script("ROLLBACK");
}

// ---- ConnectionPool --------------------------------------------------------------------

namespace {

// The device and inode the path names now; nullopt when nothing is there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::filesystem::path& path) {
    // stat follows symbolic links, so the identity is that of the target. Any failure of stat
    // counts as nothing being there.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
}

}  // namespace

ConnectionPool& ConnectionPool::shared() {
    static ConnectionPool* pool = new ConnectionPool();  // never destroyed: threads may outlive main
    return *pool;
}

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::string key, Connection connection, std::uint64_t device,
                             std::uint64_t inode)
    : pool_(pool), key_(std::move(key)), connection_(std::move(connection)), device_(device), inode_(inode) {}

ConnectionPool::Lease::~Lease() {
    // A connection is kept only after normal use. One released during unwinding or with a
    // transaction still open is closed, so the next holder does not inherit unfinished work.
    if (reusable_ && std::uncaught_exceptions() == 0 && !connection_.in_transaction()) {
        try {
            pool_.give_back(key_, std::move(connection_), device_, inode_);
        } catch (...) {
            // Not kept: the connection closes with this object.
        }
    }
    {
        Connection dropped(std::move(connection_));  // one not given back closes before the lease ends
    }
    // Comes last so that a thread woken by it finds the connection already returned or closed.
    pool_.lease_ended(key_);
}

namespace {

// The paths this thread holds leases of (a thread's nested operations never wait for
// their own leases).
thread_local std::vector<std::string> leases_of_this_thread;

void forget_lease_of_this_thread(const std::string& key) {
    // Holds one entry per lease, so nested leases of a path appear several times and only one
    // entry is removed.
    auto& held = leases_of_this_thread;
    const auto found = std::find(held.begin(), held.end(), key);
    if (found != held.end()) held.erase(found);
}

}  // namespace

void ConnectionPool::lease_ended(const std::string& key) {
    forget_lease_of_this_thread(key);
    std::lock_guard lock(mutex_);
    const auto found = leases_.find(key);
    // The entry can be missing when forget_after_fork cleared the table while this lease was out.
    if (found == leases_.end()) return;
    FileLeases& file = *found->second;
    if (file.leased > 0) --file.leased;
    if (file.waiting > 0) {
        file.ended.notify_one();  // one lease ended: one waiting thread may take its place
    } else if (file.leased == 0) {
        // Erased only with no lease and no waiting thread, since a waiting thread still holds a
        // reference to the entry.
        leases_.erase(found);
    }
}

std::size_t ConnectionPool::leased_count(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    const auto found = leases_.find(path.string());
    return found == leases_.end() ? 0 : found->second->leased;
}

// Must be called with mutex_ held, before the lists are used. A changed process id means the idle
// connections were opened by the parent; an owner of 0 means the pool has not been used yet.
void ConnectionPool::forget_after_fork() {
    const long pid = static_cast<long>(::getpid());
    if (owner_pid_ == pid) return;
    if (owner_pid_ != 0) {
        for (Idle& idle : idle_) idle.connection.abandon();
        idle_.clear();
        leases_.clear();  // the parent's other threads and their leases are not in this process
    }
    owner_pid_ = pid;
}

std::unique_ptr<ConnectionPool::Lease> ConnectionPool::lease(const std::filesystem::path& path) {
    // The path as written is the key, so two spellings of one file are counted and pooled
    // separately.
    const std::string key = path.string();
    const auto identity = file_identity(path);
    const bool nested = std::find(leases_of_this_thread.begin(), leases_of_this_thread.end(), key) !=
                        leases_of_this_thread.end();
    std::optional<Idle> found;
    std::vector<Connection> stale;  // closed outside the lock
    {
        std::unique_lock lock(mutex_);
        forget_after_fork();
        auto& slot = leases_[key];
        if (!slot) slot = std::make_unique<FileLeases>();
        FileLeases& file = *slot;  // stays while a thread waits on it or holds a lease
        // A nested lease skips the wait: the thread could otherwise be waiting for a lease that
        // only it can end.
        if (!nested && file.leased >= max_leased_per_file) {
            ++file.waiting;
            // When the time runs out the lease is granted anyway, so the limit delays a thread but
            // does not refuse it, and leased can exceed the maximum.
            file.ended.wait_for(lock, lease_wait, [&] { return file.leased < max_leased_per_file; });
            --file.waiting;
        }
        ++file.leased;
        // Runs from the back, where give_back appends, so the most recently returned connection is
        // taken first.
        for (auto it = idle_.end(); it != idle_.begin();) {
            --it;
            if (it->key != key) continue;
            // The path alone is not enough: if the file was deleted and created again, a kept
            // connection would still read and write the old one. Device and inode tell them apart.
            if (!found && identity && it->device == identity->first && it->inode == identity->second) {
                found = std::move(*it);
            } else if (!(identity && it->device == identity->first && it->inode == identity->second)) {
                stale.push_back(std::move(it->connection));  // opened on a file no longer there
            } else {
                continue;  // another kept connection of the same file stays
            }
            it = idle_.erase(it);
        }
    }
    try {
        leases_of_this_thread.push_back(key);
        if (found) return std::make_unique<Lease>(*this, key, std::move(found->connection), found->device, found->inode);
        Connection connection = Connection::open(path);
        // Read again after opening, because the path may have come to name another file since the
        // first look.
        const auto opened = file_identity(path);
        if (!opened) throw SqliteError("the database file disappeared while it was opened: " + key, SQLITE_CANTOPEN);
        return std::make_unique<Lease>(*this, key, std::move(connection), opened->first, opened->second);
    } catch (...) {
        lease_ended(key);  // no lease came of it
        throw;
    }
}

void ConnectionPool::give_back(std::string key, Connection connection, std::uint64_t device, std::uint64_t inode) {
    // Declared before the lock and so destroyed after it: closing can take time and should not
    // hold up other threads.
    std::vector<Connection> closing;
    std::lock_guard lock(mutex_);
    forget_after_fork();
    std::size_t same = 0;
    for (const Idle& idle : idle_) same += idle.key == key ? 1 : 0;
    if (same >= max_idle_per_file) return;  // closes as `connection` goes
    idle_.push_back(Idle{std::move(key), std::move(connection), device, inode, ++uses_});
    // Over the total limit the connection with the smallest use number goes, whichever file it
    // belongs to.
    while (idle_.size() > max_idle) {
        auto oldest = std::min_element(idle_.begin(), idle_.end(),
                                       [](const Idle& a, const Idle& b) { return a.last_used < b.last_used; });
        closing.push_back(std::move(oldest->connection));
        idle_.erase(oldest);
    }
}

// Closes only idle connections of this path. Leased ones are untouched and may still come back to
// the pool later.
void ConnectionPool::close_idle(const std::filesystem::path& path) {
    const std::string key = path.string();
    std::vector<Connection> closing;
    std::lock_guard lock(mutex_);
    forget_after_fork();
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->key == key) {
            closing.push_back(std::move(it->connection));
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
}

void ConnectionPool::close_idle() {
    // As in give_back, the order of these two declarations makes the connections close after the
    // mutex is free.
    std::vector<Connection> closing;
    std::lock_guard lock(mutex_);
    forget_after_fork();
    for (Idle& idle : idle_) closing.push_back(std::move(idle.connection));
    idle_.clear();
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace ravlo
