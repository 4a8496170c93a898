#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "fixtures/temp_dir.h"
#include "support/sqlite.h"

namespace ravlo {
namespace {

using namespace std::string_literals;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        Connection c = Connection::open(file());
        c.exec_script("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, size INTEGER, "
                      "ratio REAL, data BLOB)");
    }
    std::filesystem::path file() const { return dir_ / "store.db"; }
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
    const std::string key_with_nul = "alpha\0beta"s;
    const std::string hostile = "x'); DROP TABLE items; --";
    {
        Connection c = Connection::open(file());
        EXPECT_EQ(c.insert("INSERT INTO items (name, size, ratio, data) VALUES (?, ?, ?, ?)",
                           {key_with_nul, std::int64_t{1} << 40, 0.85, Blob{"\x00\xff"s}}),
                  1);
        c.insert("INSERT INTO items (name, size, ratio, data) VALUES (?, ?, ?, ?)",
                 {hostile, nullptr, nullptr, nullptr});
        c.commit();
    }
    Connection c = Connection::open(file());
    auto first = c.query_one("SELECT data, ratio, size, name FROM items WHERE name = ?", {key_with_nul});
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text("name"), key_with_nul);
    EXPECT_EQ(first->text("name").size(), 10U);
    EXPECT_EQ(first->integer("size"), std::int64_t{1} << 40);
    EXPECT_DOUBLE_EQ(first->real("ratio"), 0.85);
    EXPECT_EQ(std::get<Blob>(first->value("data")).bytes, "\x00\xff"s);
    // The prefix before the NUL is another key.
    EXPECT_FALSE(c.query_one("SELECT id FROM items WHERE name = ?", {"alpha"s}).has_value());

    auto second = c.query_one("SELECT name, size AS amount, ratio FROM items WHERE id = 2");
    EXPECT_EQ(second->text("name"), hostile);
    EXPECT_TRUE(second->is_null("amount"));
    EXPECT_FALSE(second->optional_integer("amount").has_value());
    EXPECT_EQ(second->text("amount"), "");
    EXPECT_EQ(second->integer("amount"), 0);
    EXPECT_FALSE(second->has("size"));
    EXPECT_THROW(second->value("size"), std::out_of_range);
    EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, RealValuesReadAsTextInTheShortestRoundTripForm) {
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
        EXPECT_EQ(row->real("ratio"), item.value);
    }
}

TEST_F(SqliteTest, ParameterCountMismatchAndSecondStatementAreRefused) {
    Connection c = Connection::open(file());
    EXPECT_THROW(c.execute("INSERT INTO items (name) VALUES (?)"), SqliteError);
    EXPECT_THROW(c.execute("INSERT INTO items (name) VALUES (?)", {"a"s, "b"s}), SqliteError);
    EXPECT_THROW(c.query("SELECT 1; DELETE FROM items"), SqliteError);
    EXPECT_NO_THROW(c.query("SELECT 1 AS one;  "));
}

TEST_F(SqliteTest, ReadsRunOutsideATransactionAndTheFirstWriteBeginsOne) {
    Connection c = Connection::open(file());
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
        Connection c = Connection::open(file());
        c.execute("INSERT INTO items (name) VALUES ('a')");
        c.execute("INSERT INTO items (name) VALUES ('b')");
    }
    EXPECT_EQ(count(), 0);
    {
        Connection c = Connection::open(file());
        c.execute("INSERT INTO items (name) VALUES ('c')");
        Connection moved = std::move(c);
        c = Connection::open(file());  // the moved-from object takes a fresh handle
        moved.commit();
    }
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, ConstraintFailureIsClassified) {
    Connection c = Connection::open(file());
    c.execute("INSERT INTO items (name) VALUES ('a')");
    try {
        c.execute("INSERT INTO items (name) VALUES ('a')");
        FAIL() << "duplicate accepted";
    } catch (const SqliteError& error) {
        EXPECT_TRUE(error.is_constraint());
        EXPECT_FALSE(error.is_busy());
    }
}

TEST_F(SqliteTest, MissingFileIsNotCreatedWhenAskedNotTo) {
    EXPECT_THROW(Connection::open(dir_ / "absent.db", false), SqliteError);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.db"));
}

TEST_F(SqliteTest, FileThatIsNotADatabaseFailsAtTheFirstStatement) {
    auto junk = dir_.write("junk.db", std::string(4096, 'x'));
    EXPECT_THROW(
        {
            Connection c = Connection::open(junk);
            c.query("SELECT * FROM sqlite_master");
        },
        SqliteError);
    EXPECT_EQ(test::slurp(junk), std::string(4096, 'x'));
}

// A read followed by a write while another connection commits in between: with a
// deferred transaction around the read this would fail at once with a busy error.
TEST_F(SqliteTest, ReadThenWriteWaitsForAnotherWriterInsteadOfFailing) {
    Connection reader = Connection::open(file());
    EXPECT_EQ(reader.query("SELECT * FROM items").size(), 0U);

    std::promise<void> holding;
    std::atomic<bool> released{false};
    std::thread other([&] {
        Connection writer = Connection::open(file());
        writer.execute("INSERT INTO items (name) VALUES ('other')");
        holding.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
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

}  // namespace
}  // namespace ravlo
