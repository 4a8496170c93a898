#pragma once
// A thin RAII wrapper over the SQLite C API: one transaction scope per operation, WAL,
// foreign keys on, busy timeout 10 s, every value bound as a parameter, rows read by
// column name. Reads run in autocommit; the first write of an operation issues
// BEGIN IMMEDIATE; commit() ends the operation, and a Connection destroyed without
// commit rolls back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ravlo {

class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    bool is_constraint() const;
    bool is_busy() const;
private:
    int code_;
};

struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// One result row: values by column name (as SELECT names them).
class Row {
public:
    bool has(std::string_view column) const;
    bool is_null(std::string_view column) const;
    const SqlValue& value(std::string_view column) const;
    std::string text(std::string_view column) const;              // NULL -> ""; numbers as decimal
    std::optional<std::string> optional_text(std::string_view column) const;
    std::int64_t integer(std::string_view column) const;          // NULL -> 0
    std::optional<std::int64_t> optional_integer(std::string_view column) const;
    double real(std::string_view column) const;                   // NULL -> 0.0
    std::optional<double> optional_real(std::string_view column) const;
    void set(std::string column, SqlValue value);
private:
    std::vector<std::pair<std::string, SqlValue>> values_;
};

class Connection {
public:
    // Opens (creating the file when create is true), sets the busy timeout, foreign_keys
    // and, when wal is true, the WAL journal mode. A connection opened without WAL can
    // read a file without changing a byte of it; enable_wal() switches it later.
    static Connection open(const std::filesystem::path& path, bool create = true, bool wal = true);
    void enable_wal();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();  // rolls back an open transaction

    // Reads (autocommit unless a write transaction is open). One statement per call.
    std::vector<Row> query(std::string_view sql, const std::vector<SqlValue>& params = {});
    std::optional<Row> query_one(std::string_view sql, const std::vector<SqlValue>& params = {});

    // Writes: begins BEGIN IMMEDIATE first when no transaction is open. Returns changes().
    int execute(std::string_view sql, const std::vector<SqlValue>& params = {});
    std::int64_t insert(std::string_view sql, const std::vector<SqlValue>& params = {});  // last rowid

    // Runs statements outside any transaction management (schema work, PRAGMAs).
    void exec_script(std::string_view sql);

    void begin_immediate();  // no-op when a transaction is already open
    bool in_transaction() const;
    void commit();           // no-op when no transaction is open
    void rollback();

    sqlite3* handle() const { return db_; }

    // Lets go of the handle without closing it: for a connection inherited by a child
    // process, which must neither use nor close what its parent still uses.
    void abandon() noexcept;

    // The statements of query/execute/insert are kept prepared for the next call with the
    // same text (up to this many texts per connection; the least recently used go first).
    // A kept statement is reset and its parameters cleared after each use, so it holds no
    // read snapshot or lock between calls. SQLite prepares it again by itself after a schema change.
    static constexpr std::size_t KEPT_STATEMENTS = 64;
    std::size_t kept_statement_count() const;

private:
    explicit Connection(sqlite3* db);
    friend class KeptStatement;
    struct StatementCache;
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> statements_;
};

// Open connections kept for reuse, so that an operation does not pay for opening a
// connection and reading the schema (both under SQLite's global mutex) every time.
//
// - A leased connection belongs to one thread until it is given back; the pool hands each
//   idle connection to one lease at a time.
// - Only a connection that ended its operation cleanly (no exception, no open transaction)
//   goes back; every other one is closed. Each operation still has its own transaction
//   scope, and WAL, foreign keys and the busy timeout are set once when it is opened.
// - A kept connection is used again only while its path still names the file it was opened
//   on (same device and inode): a database removed or replaced gets a new connection.
// - At most max_idle_per_file connections per path and max_idle in all are kept; the least
//   recently used go first. A child process never uses its parent's connections.
// - At most max_leased_per_file connections of one path are leased at once: a further lease
//   waits for one to come back (up to lease_wait, then it opens one anyway), so a burst of
//   threads shares the kept connections instead of opening and closing connections of its
//   own. (SQLite cannot close the descriptor of a closed connection while other connections
//   of the process hold locks on the file, which in WAL mode they always do: it keeps it for
//   a later open, so each connection beyond the kept ones would leave a descriptor open.)
//   A thread that already holds a lease of the path never waits.
class ConnectionPool {
public:
    static ConnectionPool& shared();

    class Lease {
    public:
        Lease(ConnectionPool& pool, std::string key, Connection connection, std::uint64_t device, std::uint64_t inode);
        Lease(Lease&&) = delete;
        ~Lease();  // gives the connection back unless failed() was called or a transaction is open;
                   // the lease ends either way
        Connection& connection() { return connection_; }
        void failed() { reusable_ = false; }

    private:
        ConnectionPool& pool_;
        std::string key_;
        Connection connection_;
        std::uint64_t device_;
        std::uint64_t inode_;
        bool reusable_ = true;
    };

    // An open connection to the file (WAL, foreign keys, busy timeout), created when missing.
    std::unique_ptr<Lease> lease(const std::filesystem::path& path);

    // Closes every idle connection (of one path, or all).
    void close_idle(const std::filesystem::path& path);
    void close_idle();
    std::size_t idle_count() const;

    std::size_t leased_count(const std::filesystem::path& path) const;

    std::size_t max_idle_per_file = 16;
    std::size_t max_idle = 64;
    std::size_t max_leased_per_file = 16;
    std::chrono::milliseconds lease_wait{10000};

private:
    struct Idle {
        std::string key;
        Connection connection;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t last_used = 0;
    };
    void give_back(std::string key, Connection connection, std::uint64_t device, std::uint64_t inode);
    void lease_ended(const std::string& key);
    void forget_after_fork();  // under mutex_

    struct FileLeases {
        std::size_t leased = 0;   // leases not yet ended
        std::size_t waiting = 0;  // threads waiting for one to end
        std::condition_variable ended;
    };

    mutable std::mutex mutex_;
    std::vector<Idle> idle_;
    std::map<std::string, std::unique_ptr<FileLeases>> leases_;  // by path
    std::uint64_t uses_ = 0;
    long owner_pid_ = 0;
};

}  // namespace ravlo
