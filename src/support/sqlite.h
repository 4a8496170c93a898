#pragma once
// A thin RAII wrapper over the SQLite C API: one connection per operation, WAL,
// foreign keys on, busy timeout 10 s, every value bound as a parameter, rows read by
// column name. Reads run in autocommit; the first write of an operation issues
// BEGIN IMMEDIATE; commit() ends the operation, and a Connection destroyed without
// commit rolls back.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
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

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace ravlo
