/*
 * Exercises the archive operation lock, which is a JSON file on disk: acquire writes a record with
 * a token, status reads it back, and release removes the file while the token still matches. A
 * fixture gives each test its own folder, where the tests plant records, garbage or a directory
 * and shift modification times to reach states that would otherwise take hours. A record's start
 * time decides whether it may be taken over, and the file's age counts when no record can be read.
 * The last test forks real processes to show that a takeover has one winner.
 */
#include "engine/operation_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/errors.h"
#include "support/files.h"
#include "support/fixtures/temp_dir.h"
#include "support/json_text.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::string hours_ago(int hours) { return iso_utc(now() - std::chrono::hours(hours)); }

// last_write_time takes the file clock's time type, so the age is counted back from that clock and
// not from the now() used for record texts.
void set_mtime_hours_ago(const fs::path& path, int hours) {
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(hours);
    fs::last_write_time(path, when);
}

// Builds a complete record of a foreign holder, one hour old, then lets the given fields replace
// the defaults. Passing started_at of 13 hours ago, for example, keeps the host, owner and token
// and changes the age alone.
std::string record_text(const OJson& fields) {
    OJson record{{"host", "OTHER-PC"},        {"operation", "Nightly document processing"},
                 {"owner", "Ravlo on OTHER-PC"}, {"process_id", 4242},
                 {"protocol", 1},                {"started_at", hours_ago(1)},
                 {"token", "0123456789abcdef0123456789abcdef"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
    return json_text(record, JsonStyle::Indented);
}

class OperationLockTest : public ::testing::Test {
protected:
    test::TempDir root;
    // Initialised from root, so it has to stay declared after it.
    fs::path lock_path = root.path() / ".ravlo-operation.lock";
};

TEST_F(OperationLockTest, PathComesFromTheSettings) {
    EXPECT_EQ(operation_lock_path({{"archive_root", root.path().string()}}), lock_path);
    // Blanks around a configured path are trimmed, and a path of blanks counts as not set, which
    // falls back to the default name under the archive root.
    EXPECT_EQ(operation_lock_path({{"archive_root", "/a"}, {"operation_lock_path", "  /b/x.lock "}}), "/b/x.lock");
    EXPECT_EQ(operation_lock_path({{"archive_root", "/a"}, {"operation_lock_path", "  "}}),
              fs::path("/a") / ".ravlo-operation.lock");
    // Never the working folder.
    EXPECT_THROW(operation_lock_path({}), InputError);
    EXPECT_THROW(operation_lock_path({{"archive_root", "  "}}), InputError);
    EXPECT_EQ(archive_operation_lock({{"archive_root", "/a"}}).stale_after(), std::chrono::hours(12));
}

TEST_F(OperationLockTest, AcquireWritesTheRecordAndExcludesOthers) {
    ArchiveOperationLock lock(lock_path);
    // Without a file the status has two keys, so callers cannot expect an owner or a token in it.
    EXPECT_EQ(lock.status(), (OJson{{"locked", false}, {"path", lock_path.string()}}));
    auto held = lock.acquire("Delete Attention PDF", "Ravlo user anna");
    ASSERT_TRUE(lock.token().has_value());
    EXPECT_EQ(lock.token()->size(), 32u);
    EXPECT_EQ(held["locked"], true);
    EXPECT_EQ(held["token"], *lock.token());
    EXPECT_EQ(held["protocol"], 1);
    EXPECT_EQ(held["process_id"], static_cast<long long>(::getpid()));

    // The file: sorted keys, indent 2, ASCII.
    OJson stored = OJson::parse(test::slurp(lock_path));
    // An ordered JSON type keeps the keys as they stand in the file, so this list shows the
    // written order.
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "operation", "owner", "process_id", "protocol", "started_at",
                                              "token"}));
    EXPECT_NE(test::slurp(lock_path).find("\n  \"host\": "), std::string::npos);
    EXPECT_TRUE(parse_iso(stored["started_at"].get<std::string>()).has_value());
    EXPECT_NE(stored["started_at"].get<std::string>().find("+00:00"), std::string::npos);

    // The second lock lives in the same process, so the refusal must come from the file and not
    // from comparing process ids.
    ArchiveOperationLock other(lock_path);
    try {
        other.acquire("File Follow-up Document", "Ravlo user bob");
        FAIL() << "second acquire succeeded";
    } catch (const OperationLockBusy& busy) {
        EXPECT_EQ(std::string(busy.what()), "Archive is locked by Ravlo user anna: Delete Attention PDF (started " +
                                                stored["started_at"].get<std::string>() + ")");
        // The exception carries the holder's status, so a caller can show who holds the lock
        // without reading the file again.
        EXPECT_EQ(busy.status()["token"], *lock.token());
        EXPECT_EQ(busy.status()["stale"], false);
    }
    // A refused acquire must leave no token behind, as a held token is what makes release act on
    // the file.
    EXPECT_FALSE(other.token().has_value());

    lock.release();
    EXPECT_FALSE(fs::exists(lock_path));
    EXPECT_FALSE(lock.token().has_value());
    lock.release();  // a second release does nothing
    other.acquire("File Follow-up Document", "Ravlo user bob");
    other.release();
}

TEST_F(OperationLockTest, NonAsciiTextIsEscaped) {
    ArchiveOperationLock lock(lock_path);
    lock.acquire("Löschen", "Ravlo user Zoë");
    std::string text = test::slurp(lock_path);
    EXPECT_NE(text.find("L\\u00f6schen"), std::string::npos);
    // The cast matters where char is signed: the bytes of an unescaped ö would be negative there
    // and pass the comparison.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(lock.status()["owner"], "Ravlo user Zoë");
    lock.release();
}

TEST_F(OperationLockTest, StaleRecordsAreTakenOverFreshOnesAreNot) {
    struct Case {
        int age_hours;
        int stale_hours;
        bool taken_over;
    };
    // The age must exceed the limit: 13 hours against 12 is stale, 11 is not. A limit of 0 still
    // treats a record written just now as fresh, while one of 2 hours is taken over.
    const Case cases[] = {{13, 12, true}, {11, 12, false}, {2, 0, true}, {0, 0, false}, {2, 1, true}};
    for (const auto& c : cases) {
        root.write(".ravlo-operation.lock", record_text({{"started_at", hours_ago(c.age_hours)}}));
        ArchiveOperationLock lock(lock_path, c.stale_hours);
        EXPECT_EQ(lock.status()["stale"], c.taken_over) << c.age_hours;
        if (c.taken_over) {
            auto held = lock.acquire("Nightly document processing", "Ravlo on HERE");
            // The returned status and the file must name the same new token, or the later release
            // would not recognise its own lock.
            EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], held["token"]);
            lock.release();
        } else {
            EXPECT_THROW(lock.acquire("x", "y"), OperationLockBusy);
            EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], "0123456789abcdef0123456789abcdef");
        }
        // After a takeover the file is already gone, and fs::remove then returns false without
        // throwing.
        fs::remove(lock_path);
    }
    // Nothing is left beside the lock.
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST_F(OperationLockTest, StatusForms) {
    // Only the keys listed in expected_subset are compared, so each case names just the ones it is
    // about.
    struct Case {
        const char* content;
        OJson expected_subset;
    };
    // Content that is no JSON object gets the "Unknown" texts. In an object an empty owner falls
    // back to the host and then to "Unknown process". A start time without an offset still counts,
    // so the year 2000 is stale, while "yesterday" cannot be read as a time, is passed through
    // unchanged and does not make the record stale.
    const Case cases[] = {
        {"not json {", OJson{{"locked", true}, {"operation", "Unknown archive operation"}, {"owner", "Unknown process"},
                             {"started_at", nullptr}, {"stale", false}}},
        {"[1, 2]", OJson{{"locked", true}, {"owner", "Unknown process"}, {"started_at", nullptr}}},
        {"", OJson{{"owner", "Unknown process"}}},
        {"{\"owner\": \"\", \"host\": \"NAS-PC\", \"operation\": \"\", \"started_at\": \"\"}",
         OJson{{"owner", "NAS-PC"}, {"operation", "Archive operation"}, {"host", "NAS-PC"}, {"process_id", nullptr},
               {"started_at", nullptr}, {"stale", false}, {"token", ""}}},
        {"{}", OJson{{"owner", "Unknown process"}, {"host", ""}, {"stale", false}}},
        {"{\"started_at\": \"2000-01-01T00:00:00\", \"token\": \"abc\", \"process_id\": 7}",
         OJson{{"stale", true}, {"token", "abc"}, {"process_id", 7}, {"started_at", "2000-01-01T00:00:00"}}},
        {"{\"started_at\": \"yesterday\"}", OJson{{"stale", false}, {"started_at", "yesterday"}}},
    };
    for (const auto& c : cases) {
        root.write(".ravlo-operation.lock", c.content);
        set_mtime_hours_ago(lock_path, 1);
        auto status = ArchiveOperationLock(lock_path).status();
        EXPECT_EQ(status["path"], lock_path.string());
        for (auto it = c.expected_subset.begin(); it != c.expected_subset.end(); ++it) {
            EXPECT_EQ(status[it.key()], it.value()) << c.content << " " << it.key();
        }
        // The token key appears when the content is an object, even as an empty string. "not json
        // {" ends with a brace but does not start with one, so it is expected to have none.
        EXPECT_EQ(status.contains("token"), std::string(c.content).starts_with("{")) << c.content;
    }
}

TEST_F(OperationLockTest, UnreadableFileIsJudgedByItsModificationTime) {
    root.write(".ravlo-operation.lock", "garbage");
    // With no readable start time the file's age is used: 11 hours is still within the default
    // limit, and 13 hours further down is past it.
    set_mtime_hours_ago(lock_path, 11);
    ArchiveOperationLock lock(lock_path);
    try {
        lock.acquire("x", "y");
        FAIL();
    } catch (const OperationLockBusy& busy) {
        EXPECT_STREQ(busy.what(), "Archive is locked by Unknown process: Unknown archive operation (started an unknown time)");
    }
    set_mtime_hours_ago(lock_path, 13);
    EXPECT_EQ(lock.status()["stale"], true);
    lock.acquire("x", "y");
    EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], *lock.token());
    lock.release();
}

TEST_F(OperationLockTest, RecordWithoutTimeNeverExpires) {
    root.write(".ravlo-operation.lock", "{\"owner\": \"someone\"}");
    // The record parses, so its lack of a start time is final: even 100 hours of file age is not
    // used in its place, unlike with garbage content.
    set_mtime_hours_ago(lock_path, 100);
    ArchiveOperationLock lock(lock_path);
    EXPECT_THROW(lock.acquire("x", "y"), OperationLockBusy);
    EXPECT_TRUE(fs::exists(lock_path));
}

TEST_F(OperationLockTest, AFolderAtTheLockPathIsNeverRemoved) {
    fs::create_directories(lock_path / "inside");
    // Set after the inner folder is created, because adding an entry updates the parent's
    // modification time. At 30 hours the age alone would allow a takeover.
    set_mtime_hours_ago(lock_path, 30);
    ArchiveOperationLock lock(lock_path);
    EXPECT_EQ(lock.status()["owner"], "Unknown process");
    EXPECT_THROW(lock.acquire("x", "y"), OperationLockBusy);
    EXPECT_TRUE(fs::is_directory(lock_path / "inside"));
}

TEST_F(OperationLockTest, BusyTextFallbacks) {
    // Empty, null and absent values all lead to the same wording, which differs from the "Unknown
    // process" texts that status produces.
    EXPECT_EQ(OperationLockBusy::message_for(OJson{{"owner", ""}, {"operation", ""}, {"started_at", nullptr}}),
              "Archive is locked by another process: archive work (started an unknown time)");
    EXPECT_EQ(OperationLockBusy::message_for(OJson::object()),
              "Archive is locked by another process: archive work (started an unknown time)");
}

TEST_F(OperationLockTest, ReleaseAfterLossOfOwnership) {
    ArchiveOperationLock lock(lock_path);
    lock.acquire("x", "y");
    fs::remove(lock_path);
    try {
        // release reports the loss but also forgets the token, so the next release is a no-op and
        // the object can acquire again.
        lock.release();
        FAIL();
    } catch (const RuntimeFailure& error) {
        EXPECT_STREQ(error.what(), "Archive operation lock ownership changed");
    }
    EXPECT_FALSE(lock.token().has_value());
    lock.release();  // nothing held any more

    // Taken over by another holder: its file stays.
    lock.acquire("x", "y");
    // Overwrites the file with another token, as a new holder would. release must compare tokens
    // before removing, or it would delete that holder's lock.
    root.write(".ravlo-operation.lock", record_text({{"token", "ffffffffffffffffffffffffffffffff"}}));
    EXPECT_THROW(lock.release(), RuntimeFailure);
    EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], "ffffffffffffffffffffffffffffffff");
    // One entry means that the failed release put the foreign record back, or left it there,
    // without extra files.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

TEST_F(OperationLockTest, CreatesMissingFoldersAndPassesOtherFailuresOn) {
    ArchiveOperationLock deep(root.path() / "a" / "b" / "lock");
    deep.acquire("x", "y");
    EXPECT_TRUE(fs::exists(root.path() / "a" / "b" / "lock"));
    deep.release();
    // A file where the folder must go.
    root.write("file", "x");
    ArchiveOperationLock blocked(root.path() / "file" / "lock");
    // A folder that cannot be created is not a busy lock, so the error keeps its own type and
    // callers can tell the two apart.
    EXPECT_THROW(blocked.acquire("x", "y"), fs::filesystem_error);
    EXPECT_FALSE(blocked.token().has_value());
}

// Processes racing for one stale lock: exactly one of them takes it over, every time.
TEST_F(OperationLockTest, RacingProcessesTakeOverAStaleLockOnce) {
    constexpr int ROUNDS = 80;
    constexpr int RACERS = 2;
    for (int round = 0; round < ROUNDS; ++round) {
        root.write(".ravlo-operation.lock", record_text({{"started_at", hours_ago(20)}}));
        // Works as a starting gate: the children block reading it until the parent has forked them
        // all.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<std::pair<pid_t, int>> children;
        for (int i = 0; i < RACERS; ++i) {
            int result[2];
            ASSERT_EQ(::pipe(result), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(start[1]);
                ::close(result[0]);
                char go;
                // Each child consumes one of the RACERS bytes the parent writes. End of file or an
                // error gives exit code 3, which the parent treats as a failure.
                if (::read(start[0], &go, 1) != 1) ::_exit(3);
                // Widen the window between judging the lock stale and moving it aside,
                // so the racers really overlap.
                unsigned seed = static_cast<unsigned>(round * 7919 + i * 104729 + ::getpid());
                // Installed after the fork, so the delay exists in this child alone. The round,
                // index and process id in the seed make the racers sleep differently, for up to
                // 2999 microseconds.
                set_fault_hook([seed](std::string_view step) mutable {
                    if (step == "operation_lock.take_over") ::usleep(static_cast<useconds_t>(rand_r(&seed) % 3000));
                });
                std::string answer;
                int code = 1;
                try {
                    // The object is destroyed at the end of this block, yet the parent expects the
                    // file to remain. Destruction must therefore not release, or the second racer
                    // could win as well.
                    ArchiveOperationLock lock(lock_path);
                    lock.acquire("race", "child");
                    answer = *lock.token();
                    code = 0;
                } catch (const OperationLockBusy&) {
                    code = 1;
                } catch (...) {
                    code = 2;
                }
                // The 32-character token fits in the pipe's buffer, so the child can finish
                // although the parent reads only after waiting for it.
                if (!answer.empty() && ::write(result[1], answer.data(), answer.size()) < 0) code = 2;
                ::_exit(code);
            }
            ::close(result[1]);
            children.emplace_back(pid, result[0]);
        }
        ::close(start[0]);
        char go[RACERS] = {};
        ASSERT_EQ(::write(start[1], go, RACERS), RACERS);
        ::close(start[1]);
        int winners = 0;
        std::string winner_token;
        for (auto& [pid, fd] : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            int code = WEXITSTATUS(status);
            // 0 is a win and 1 a busy lock, both normal. 2 and 3 mean that the child broke in some
            // other way.
            ASSERT_TRUE(code == 0 || code == 1) << "child failed in round " << round;
            char buffer[64];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (code == 0) {
                ++winners;
                // read returns -1 on failure, so the length is clamped to zero before it becomes
                // unsigned.
                winner_token.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            }
        }
        ASSERT_EQ(winners, 1) << "round " << round;
        ASSERT_EQ(OJson::parse(test::slurp(lock_path))["token"], winner_token) << "round " << round;
        ASSERT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1)
            << "something left beside the lock in round " << round;
        // The winner exited without releasing, so the file is cleared here for the next round.
        fs::remove(lock_path);
    }
}

}  // namespace
}  // namespace ravlo
