/*
 * Runs Connection and ConnectionPool against a real SQLite file in a temporary directory. The
 * fixture creates the items table through a connection that is gone before the test body starts,
 * and the bodies then open connections of their own. Row counts come from a separate connection,
 * so they show what was committed and not what a connection under test sees in its open
 * transaction. The pool tests lower the limits until they are easily reached. A lease gives its
 * connection back when its unique_ptr is destroyed, so the inner braces, the reset() calls and the
 * order of destruction are part of what is tested.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "support/sqlite.h"

namespace ravlo {
namespace {

using namespace std::string_literals;

class SqliteTest : public ::testing::Test {
protected:
    // No commit follows exec_script, yet later connections find the table: a script run outside a
    // transaction takes effect by itself.
    void SetUp() override {
        Connection c = Connection::open(file());
        c.exec_script("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, size INTEGER, "
                      "ratio REAL, data BLOB)");
    }
    std::filesystem::path file() const { return dir_ / "store.db"; }
    // Opens a new connection for each call, so rows of a transaction still open elsewhere are not
    // counted. The result is used without a check because count(*) yields one row even for an
    // empty table.
    std::int64_t count() {
        return Connection::open(file()).query_one("SELECT count(*) AS n FROM items")->integer("n");
    }
    test::TempDir dir_;
};

TEST_F(SqliteTest, ConnectionUsesWalForeignKeysAndBusyTimeout) {
    Connection c = Connection::open(file());
    EXPECT_EQ(c.query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
    EXPECT_EQ(c.query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    EXPECT_EQ(c.query_one("PRAGMA busy_timeout")->integer("timeout"), 10000);
}

TEST_F(SqliteTest, ValuesRoundTripAsBoundParametersAndAreReadByName) {
    // The s suffix builds the string from the literal's full length. A plain const char* would end
    // at the NUL and leave 5 bytes instead of 5 + 1 + 4 = 10.
    const std::string key_with_nul = "alpha\0beta"s;
    const std::string hostile = "x'); DROP TABLE items; --";
    {
        Connection c = Connection::open(file());
        // 1 << 40 does not fit in 32 bits, so a binding or a read that narrows to int would show
        // up here.
        EXPECT_EQ(c.insert("INSERT INTO items (name, size, ratio, data) VALUES (?, ?, ?, ?)",
                           {key_with_nul, std::int64_t{1} << 40, 0.85, Blob{"\x00\xff"s}}),
                  1);
        c.insert("INSERT INTO items (name, size, ratio, data) VALUES (?, ?, ?, ?)",
                 {hostile, nullptr, nullptr, nullptr});
        c.commit();
    }
    Connection c = Connection::open(file());
    // The columns are asked for in another order than they were inserted, so reading by position
    // would give wrong values.
    auto first = c.query_one("SELECT data, ratio, size, name FROM items WHERE name = ?", {key_with_nul});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text("name"), key_with_nul);
    EXPECT_EQ(first->text("name").size(), 10U);
    EXPECT_EQ(first->integer("size"), std::int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(first->real("ratio"), 0.85);
    EXPECT_EQ(std::get<Blob>(first->value("data")).bytes, "\x00\xff"s);
    // The prefix before the NUL is another key.
    EXPECT_FALSE(c.query_one("SELECT id FROM items WHERE name = ?", {"alpha"s}).has_value());

    // An alias replaces the column name in the row: "amount" is found, "size" is not, and value()
    // throws for it.
    auto second = c.query_one("SELECT name, size AS amount, ratio FROM items WHERE id = 2");
    EXPECT_EQ(second->text("name"), hostile);
    EXPECT_TRUE(second->is_null("amount"));
    EXPECT_FALSE(second->optional_integer("amount").has_value());
    // NULL reads as an empty text and as 0, so only is_null() or optional_integer() tells it from
    // a stored value.
    EXPECT_EQ(second->text("amount"), "");
    EXPECT_EQ(second->integer("amount"), 0);
    EXPECT_FALSE(second->has("size"));
    EXPECT_THROW(second->value("size"), std::out_of_range);
    EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, RealValuesReadAsTextInTheShortestRoundTripForm) {
    // The cases sit on both sides of the switch to exponents: 0.0001 stays plain and 1e-05 does
    // not, 1e15 is written out and 1e16 is not. Whole values keep ".0", so 50.0 does not read like
    // the integer 50.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {50.0, "50.0"}, {0.85, "0.85"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
        {1e15, "1000000000000000.0"}, {123456789012345.0, "123456789012345.0"}, {1e16, "1e+16"}, {-2.5, "-2.5"},
    };
    Connection c = Connection::open(file());
    for (const auto& item : cases) {
        auto row = c.query_one("SELECT ? AS ratio", {item.value});
        EXPECT_EQ(row->text("ratio"), item.text) << item.value;
        // Exact comparison is right here, since a bound double passes through SQLite unchanged.
        EXPECT_EQ(row->real("ratio"), item.value);
    }
}

TEST_F(SqliteTest, ParameterCountMismatchAndSecondStatementAreRefused) {
    Connection c = Connection::open(file());
    // Too few values must throw as well: SQLite itself would treat an unbound parameter as NULL
    // and go on.
    EXPECT_THROW(c.execute("INSERT INTO items (name) VALUES (?)"), SqliteError);
    EXPECT_THROW(c.execute("INSERT INTO items (name) VALUES (?)", {"a"s, "b"s}), SqliteError);
    EXPECT_THROW(c.query("SELECT 1; DELETE FROM items"), SqliteError);
    // Blanks after the semicolon are not a second statement.
    EXPECT_NO_THROW(c.query("SELECT 1 AS one;  "));
}

TEST_F(SqliteTest, ReadsRunOutsideATransactionAndTheFirstWriteBeginsOne) {
    Connection c = Connection::open(file());
    // The read has to come first: it shows that a finished SELECT leaves no transaction behind, so
    // the insert below is what begins one.
    c.query("SELECT * FROM items");
    EXPECT_FALSE(c.in_transaction());
    c.execute("INSERT INTO items (name) VALUES ('a')");
    EXPECT_TRUE(c.in_transaction());
    // Not visible to others until commit.
    EXPECT_EQ(count(), 0);
    c.commit();
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ConnectionDestroyedWithAnOpenTransactionRollsBack) {
    {
        // Both inserts belong to one transaction, and leaving the scope without commit() discards
        // them together.
        Connection c = Connection::open(file());
        c.execute("INSERT INTO items (name) VALUES ('a')");
        c.execute("INSERT INTO items (name) VALUES ('b')");
    }
    EXPECT_EQ(count(), 0);
    {
        Connection c = Connection::open(file());
        c.execute("INSERT INTO items (name) VALUES ('c')");
        // The move carries the open transaction along with the handle. Assigning to c afterwards
        // must neither end that transaction nor close its handle, or the commit below would not
        // store row 'c'.
        Connection moved = std::move(c);
        c = Connection::open(file());  // the moved-from object takes a fresh handle
        moved.commit();
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ConstraintFailureIsClassified) {
    Connection c = Connection::open(file());
    c.execute("INSERT INTO items (name) VALUES ('a')");
    // A try block is used instead of EXPECT_THROW because the flags of the caught error are
    // checked too.
    try {
        c.execute("INSERT INTO items (name) VALUES ('a')");
        FAIL() << "duplicate accepted";
    } catch (const SqliteError& error) {
        EXPECT_TRUE(error.is_constraint());
        EXPECT_FALSE(error.is_busy());
    }
}

TEST_F(SqliteTest, MissingFileIsNotCreatedWhenAskedNotTo) {
    // The second argument false forbids creating the file. The check below matters because SQLite
    // by default creates a missing database.
    EXPECT_THROW(Connection::open(dir_ / "absent.db", false), SqliteError);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.db"));
}

TEST_F(SqliteTest, FileThatIsNotADatabaseFailsAtTheFirstStatement) {
    // 4096 bytes of 'x' carry no SQLite header. SQLite reads the file only when a statement needs
    // it, so the block below covers both the open and the first query.
    auto junk = dir_.write("junk.db", std::string(4096, 'x'));
    EXPECT_THROW(
        {
            Connection c = Connection::open(junk);
            c.query("SELECT * FROM sqlite_master");
        },
        SqliteError);
    // The refused file must keep its contents: no header or journal setting may be written into
    // it.
    EXPECT_EQ(test::slurp(junk), std::string(4096, 'x'));
}

// A read followed by a write while another connection commits in between: with a
// deferred transaction around the read this would fail at once with a busy error.
TEST_F(SqliteTest, ReadThenWriteWaitsForAnotherWriterInsteadOfFailing) {
    // This read comes before the other thread writes. Had it left a snapshot open, the later
    // insert would try to upgrade an outdated one, which SQLite refuses without waiting.
    Connection reader = Connection::open(file());
    EXPECT_EQ(reader.query("SELECT * FROM items").size(), 0U);

    // The promise is fulfilled only after the other insert has taken the write lock, so the main
    // thread cannot write first.
    std::promise<void> holding;
    std::atomic<bool> released{false};
    std::thread other([&] {
        Connection writer = Connection::open(file());
        writer.execute("INSERT INTO items (name) VALUES ('other')");
        holding.set_value();
        // 300 ms is long enough for the main thread to run into the lock and far below the busy
        // timeout of 10000 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set before the commit on purpose: the lock is freed only by the commit, so an insert
        // that succeeds in the main thread must find the flag true.
        released = true;
        writer.commit();
    });
    holding.get_future().wait();
    // The write lock is held: this insert must wait for it, then see the other row.
    EXPECT_NO_THROW(reader.execute("INSERT INTO items (name) VALUES ('mine')"));
    EXPECT_TRUE(released.load());
    EXPECT_EQ(reader.query("SELECT * FROM items").size(), 2U);
    reader.commit();
    other.join();
    EXPECT_EQ(count(), 2);
}

// Kept statements: a text run again uses the statement prepared the first time, which
// holds no read snapshot between calls (another connection's commit is seen, and a full
// checkpoint is not blocked by it) and is prepared again after a schema change elsewhere.
TEST_F(SqliteTest, KeptStatementsAreUsedAgainAndHoldNothingBetweenCalls) {
    Connection c = Connection::open(file());
    // Counting from this value keeps the test independent of how many statements opening a
    // connection leaves kept.
    const std::size_t at_start = c.kept_statement_count();  // the set-up's PRAGMAs
    const char* count_sql = "SELECT count(*) AS n FROM items";
    EXPECT_EQ(c.query_one(count_sql)->integer("n"), 0);
    EXPECT_EQ(c.query_one(count_sql)->integer("n"), 0);
    EXPECT_EQ(c.kept_statement_count(), at_start + 1);

    {
        Connection other = Connection::open(file());
        other.execute("INSERT INTO items (name) VALUES ('a')");
        other.commit();
        const auto checkpoint = other.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
        EXPECT_EQ(checkpoint->integer("busy"), 0) << "a kept statement still holds a read snapshot";
    }
    EXPECT_EQ(c.query_one(count_sql)->integer("n"), 1);

    // The star matters: its column list is fixed when the statement is prepared, so the new column
    // can only appear if the kept statement is prepared again.
    const char* all_sql = "SELECT * FROM items ORDER BY id";
    EXPECT_FALSE(c.query(all_sql).at(0).has("extra"));
    {
        Connection other = Connection::open(file());
        other.exec_script("ALTER TABLE items ADD COLUMN extra TEXT");
        other.execute("UPDATE items SET extra = 'added'");
        other.commit();
    }
    const auto rows = c.query(all_sql);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].text("extra"), "added");
    // Two texts were added, count_sql and all_sql. Preparing one again replaces its entry and does
    // not add another.
    EXPECT_EQ(c.kept_statement_count(), at_start + 2);
}

TEST_F(SqliteTest, AFailedCallLeavesItsKeptStatementUsableAndRefusedTextsAreNotKept) {
    Connection c = Connection::open(file());
    const char* insert_sql = "INSERT INTO items (name, size) VALUES (?, ?)";
    c.execute(insert_sql, {"a"s, std::int64_t{1}});
    // The failure undoes this statement alone. The transaction stays open with row 'a' in it, and
    // the commit below stores both 'a' and 'b'.
    EXPECT_THROW(c.execute(insert_sql, {"a"s, std::int64_t{2}}), SqliteError);  // name is unique
    // Works only if the failed run was reset and its values replaced. The NULL checked below shows
    // that the 2 bound before did not stay behind.
    c.execute(insert_sql, {"b"s, nullptr});
    c.commit();
    const auto rows = c.query("SELECT name, size FROM items ORDER BY name");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1].text("name"), "b");
    EXPECT_TRUE(rows[1].is_null("size"));

    // Taken after the valid calls, so a difference can only come from the two refused texts.
    const std::size_t kept = c.kept_statement_count();
    EXPECT_THROW(c.query("SELECT 1; DELETE FROM items"), SqliteError);
    EXPECT_THROW(c.query("SELECT no_such_column FROM items"), SqliteError);
    EXPECT_EQ(c.kept_statement_count(), kept);
    EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, KeptStatementsAreBoundedAndEveryTextStillRuns) {
    Connection c = Connection::open(file());
    // 20 more texts than can be kept, so some must be dropped. The number is part of the SQL and
    // makes each text distinct: for i = 5, "SELECT ? + 5 AS v" with 1000 bound gives 1005.
    const std::size_t texts = Connection::KEPT_STATEMENTS + 20;
    for (std::size_t i = 0; i < texts; ++i) {
        const std::string sql = "SELECT ? + " + std::to_string(i) + " AS v";
        EXPECT_EQ(c.query_one(sql, {std::int64_t{1000}})->integer("v"), static_cast<std::int64_t>(1000 + i));
    }
    EXPECT_EQ(c.kept_statement_count(), Connection::KEPT_STATEMENTS);
    // Every text, kept or dropped, still gives its own result.
    for (std::size_t i = 0; i < texts; i += 7) {
        const std::string sql = "SELECT ? + " + std::to_string(i) + " AS v";
        EXPECT_EQ(c.query_one(sql, {std::int64_t{1}})->integer("v"), static_cast<std::int64_t>(1 + i));
    }
    // Running dropped texts again prepares them anew, and the number kept still does not pass the
    // bound.
    EXPECT_EQ(c.kept_statement_count(), Connection::KEPT_STATEMENTS);
}

// ---- ConnectionPool ----

class PoolTest : public SqliteTest {
protected:
    // The base set-up must run too, since it creates the table the leased connections write to.
    void SetUp() override {
        SqliteTest::SetUp();
        // Low enough to reach in a test: three connections of one file fill its own limit, and one
        // more of another file fills the total.
        pool_.max_idle_per_file = 3;
        pool_.max_idle = 4;
    }
    // A member of the derived class, so it is destroyed before dir_ in the base: idle connections
    // are closed while their directory still exists.
    ConnectionPool pool_;
};

TEST_F(PoolTest, ACleanlyEndedConnectionIsUsedAgain) {
    // Kept only to compare addresses. It is not used as a handle after the lease has ended.
    sqlite3* first = nullptr;
    {
        auto lease = pool_.lease(file());
        first = lease->connection().handle();
        lease->connection().execute("INSERT INTO items (name) VALUES ('a')");
        lease->connection().commit();
    }
    EXPECT_EQ(pool_.idle_count(), 1u);
    auto again = pool_.lease(file());
    EXPECT_EQ(again->connection().handle(), first);
    // A leased connection does not count as idle, so the count falls from 1 to 0.
    EXPECT_EQ(pool_.idle_count(), 0u);
    // It still has its settings: foreign keys on, WAL.
    EXPECT_EQ(again->connection().query_one("PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    EXPECT_EQ(again->connection().query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
}

TEST_F(PoolTest, FailedOrUnfinishedConnectionsAreClosedNotKept) {
    {
        auto lease = pool_.lease(file());
        // The connection has no open transaction here, so the mark set by failed() alone must keep
        // it out of the pool.
        lease->failed();
    }
    EXPECT_EQ(pool_.idle_count(), 0u);
    {
        auto lease = pool_.lease(file());
        // The opposite case: nothing is marked as failed, but the transaction is still open when
        // the lease ends.
        lease->connection().execute("INSERT INTO items (name) VALUES ('left open')");
    }
    EXPECT_EQ(pool_.idle_count(), 0u);
    EXPECT_EQ(count(), 0);  // rolled back as it closed
}

TEST_F(PoolTest, AReplacedDatabaseFileGetsAFreshConnection) {
    { auto lease = pool_.lease(file()); }
    // Without an idle connection to the old file the rest would pass for the wrong reason.
    ASSERT_EQ(pool_.idle_count(), 1u);
    // Removing an open file on a POSIX system leaves the idle connection attached to the unlinked
    // one. The path alone therefore cannot tell the pool whether that connection still belongs to
    // the database now found there.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file().string() + suffix);
    {
        Connection other = Connection::open(file());
        other.exec_script("CREATE TABLE replaced (id INTEGER)");
    }
    auto lease = pool_.lease(file());
    EXPECT_TRUE(lease->connection().query_one("SELECT name FROM sqlite_master WHERE name = 'replaced'").has_value());
    EXPECT_EQ(pool_.idle_count(), 0u);  // the old one was closed, not kept
}

TEST_F(PoolTest, IdleConnectionsAreBoundedPerFileAndInAll) {
    {
        // Holding all five leases together forces five separate connections. As they end, three
        // stay idle and two are closed.
        std::vector<std::unique_ptr<ConnectionPool::Lease>> leases;
        for (int i = 0; i < 5; ++i) leases.push_back(pool_.lease(file()));
    }
    EXPECT_EQ(pool_.idle_count(), 3u);
    // Each of these files could keep its one connection by the limit per file, but 3 + 3 = 6 is
    // over the total of 4.
    for (int i = 0; i < 3; ++i) {
        const auto other = dir_ / ("other" + std::to_string(i) + ".db");
        auto lease = pool_.lease(other);
    }
    EXPECT_EQ(pool_.idle_count(), 4u);
    pool_.close_idle(file());
    // An upper bound, because which connections were dropped to stay at 4 is left open. At most
    // three of the rest belong to the other files.
    EXPECT_LE(pool_.idle_count(), 3u);
    pool_.close_idle();
    EXPECT_EQ(pool_.idle_count(), 0u);
}

TEST_F(PoolTest, NoConnectionIsLeasedToTwoThreadsAtOnce) {
    std::mutex mutex;
    std::set<sqlite3*> in_use;
    std::atomic<bool> shared{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto lease = pool_.lease(file());
                sqlite3* handle = lease->connection().handle();
                {
                    std::lock_guard lock(mutex);
                    // insert() reports false when the handle is already in the set, which means
                    // that another thread still holds it.
                    if (!in_use.insert(handle).second) shared = true;
                }
                // Thread and loop number together make the name unique, as the column demands: 8
                // threads with 50 rows each give the 400 rows checked below.
                lease->connection().execute("INSERT INTO items (name) VALUES (?)",
                                            {"t" + std::to_string(t) + "-" + std::to_string(i)});
                lease->connection().commit();
                std::lock_guard lock(mutex);
                // The handle must leave the set while the lease is still held. Otherwise the next
                // thread could receive it first and report sharing that never happened.
                in_use.erase(handle);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(shared.load());
    EXPECT_EQ(count(), 400);
    EXPECT_LE(pool_.idle_count(), 3u);
}

// Descriptors of this process open on the file.
std::size_t descriptors_on(const std::filesystem::path& file) {
    std::size_t count = 0;
    // The iterator's own descriptor appears in this listing too, but it links to a directory and
    // never equals the file.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        // The link holds a resolved path, so the caller has to pass a canonical one. An entry that
        // cannot be read gives an empty path and is not counted.
        if (std::filesystem::read_symlink(entry.path(), ignored) == file) ++count;
    }
    return count;
}

TEST_F(PoolTest, ABurstOfThreadsSharesTheKeptConnectionsAndLeavesNoDescriptorBehind) {
    // Equal to max_idle_per_file, so each connection given back can be kept, and 24 threads have
    // to share three.
    pool_.max_leased_per_file = 3;
    std::mutex mutex;
    std::set<sqlite3*> in_use;
    std::size_t most_in_use = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto lease = pool_.lease(file());
                {
                    std::lock_guard lock(mutex);
                    in_use.insert(lease->connection().handle());
                    // Handles are added after the lease begins and removed before it ends, so this
                    // may fall short of the true number but cannot exceed it.
                    most_in_use = std::max(most_in_use, in_use.size());
                }
                lease->connection().execute("INSERT INTO items (name) VALUES (?)",
                                            {"t" + std::to_string(t) + "-" + std::to_string(i)});
                lease->connection().commit();
                std::lock_guard lock(mutex);
                in_use.erase(lease->connection().handle());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most_in_use, 3u);
    EXPECT_EQ(pool_.leased_count(file()), 0u);
    // Only the kept connections hold the file open: none was opened and closed beside them
    // (SQLite would have kept each such descriptor).
    EXPECT_LE(descriptors_on(std::filesystem::canonical(file())), 3u);
    EXPECT_EQ(count(), 600);
}

TEST_F(PoolTest, ALeaseBeyondTheCapWaitsItsLimitAtMostAndANestedOneNeverWaits) {
    pool_.max_leased_per_file = 2;
    // Long on purpose: a nested lease that did wait would take 30 seconds and miss the limit of 15
    // checked below.
    pool_.lease_wait = std::chrono::milliseconds(30000);
    using Clock = std::chrono::steady_clock;
    auto first = pool_.lease(file());
    auto second = pool_.lease(file());  // this thread's second: over no cap yet
    const auto nested_start = Clock::now();
    auto third = pool_.lease(file());   // over the cap, but this thread holds leases of the file
    EXPECT_LT(Clock::now() - nested_start, std::chrono::seconds(15));
    EXPECT_EQ(pool_.leased_count(file()), 3u);

    // Another thread waits for its limit, then gets a connection of its own anyway.
    pool_.lease_wait = std::chrono::milliseconds(200);
    // launch::async gives the call a thread of its own. That thread holds no lease of the file, so
    // the exception for nested leases does not apply to it.
    auto waited = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        auto lease = pool_.lease(file());
        lease->connection().execute("INSERT INTO items (name) VALUES ('after the wait')");
        lease->connection().commit();
        return Clock::now() - start;
    });
    EXPECT_GE(waited.get(), std::chrono::milliseconds(200));
    EXPECT_EQ(count(), 1);

    // Below the cap again, a thread takes a connection given back instead of opening one.
    third.reset();
    // Read before the reset, after which second is null. third went back earlier, so expecting
    // this handle means that the connection returned last is handed out first.
    sqlite3* const returned = second->connection().handle();
    second.reset();
    auto taker = std::async(std::launch::async, [&] { return pool_.lease(file())->connection().handle(); });
    EXPECT_EQ(taker.get(), returned);
    first.reset();
    EXPECT_EQ(pool_.leased_count(file()), 0u);
}

TEST_F(PoolTest, AConnectionThatCannotBeOpenedEndsItsLease) {
    // With a cap of 1, a failed open that stayed counted would make the second attempt wait the
    // full 30 seconds.
    pool_.max_leased_per_file = 1;
    pool_.lease_wait = std::chrono::milliseconds(30000);
    // The folder does not exist, and SQLite creates a missing file but not its directory.
    const auto missing = dir_ / "no such folder" / "store.db";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        auto other_thread = std::async(std::launch::async, [&] { return pool_.lease(missing); });
        // get() throws again, in this thread, what lease() threw in the other.
        EXPECT_THROW(other_thread.get(), SqliteError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the cap was never freed";
        EXPECT_EQ(pool_.leased_count(missing), 0u);
    }
}

TEST_F(PoolTest, AChildProcessNeverUsesItsParentsConnections) {
    sqlite3* parent = nullptr;
    {
        auto lease = pool_.lease(file());
        parent = lease->connection().handle();
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end inside this block by _exit, which runs no destructors or exit handlers.
    // Otherwise it would go on with the remaining tests and clean up the directory its parent
    // still uses. The exit code carries the result: 2 for the parent's handle, 3 for an exception.
    if (child == 0) {
        int code = 0;
        try {
            auto lease = pool_.lease(file());
            if (lease->connection().handle() == parent) code = 2;
            lease->connection().execute("INSERT INTO items (name) VALUES ('child')");
            lease->connection().commit();
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto lease = pool_.lease(file());
    EXPECT_EQ(lease->connection().handle(), parent);  // the parent's own is still good
    // The one row is the child's, read through the parent's kept connection.
    EXPECT_EQ(lease->connection().query_one("SELECT count(*) AS n FROM items")->integer("n"), 1);
}

}  // namespace
}  // namespace ravlo
