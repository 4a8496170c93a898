#pragma once
// The store object: it holds only the database file's path, and each operation runs in a
// transaction scope of its own on a connection that no other thread uses meanwhile, so one
// object is shared freely between threads and processes. Connections come from the shared
// ConnectionPool: kept open between operations (opening one and reading the schema every
// time serialises threads on SQLite's global mutex), given back only after an operation
// ended cleanly. Store operations live in the database_*.h headers, by concern, as free
// functions taking the Database.
#include <filesystem>
#include <type_traits>
#include <utility>

#include "support/sqlite.h"

namespace ravlo {

class Database {
public:
    // Creates the folder of path (and its parents) when missing; does not touch the file.
    // A folder that cannot be made throws std::filesystem::filesystem_error.
    explicit Database(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // Creates or upgrades the schema to DATABASE_SCHEMA_VERSION (database_schema.cpp).
    void migrate() const;

    // Opens a fresh connection (WAL, foreign keys, busy timeout).
    Connection connect() const { return Connection::open(path_); }

    // Runs one operation on a connection of its own for the time it runs. Reads run in
    // autocommit; the first write begins an immediate transaction; the transaction commits
    // when the operation returns and rolls back when it throws (the connection is then
    // closed, not kept).
    template <class Operation>
    auto run(Operation&& operation) const -> std::invoke_result_t<Operation, Connection&> {
        const auto lease = ConnectionPool::shared().lease(path_);
        Connection& connection = lease->connection();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Operation, Connection&>>) {
                std::forward<Operation>(operation)(connection);
                connection.commit();
            } else {
                auto result = std::forward<Operation>(operation)(connection);
                connection.commit();
                return result;
            }
        } catch (...) {
            lease->failed();  // closed with the lease: its destructor rolls back
            throw;
        }
    }

private:
    std::filesystem::path path_;
};

}  // namespace ravlo
