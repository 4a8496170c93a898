/*
 * Exercises the archive operation lock, a JSON record file whose presence means the archive is in
 * use and whose token ties it to one holder. The tests plant records of chosen age, host and
 * process id, then check how status judges them and whether acquire takes them over or throws
 * OperationLockBusy. Release is checked against lost ownership, and the last two tests fork real
 * processes to race over one path. Most tests share a fixture path inside a temporary folder, so a
 * loop must clear the lock file between its rounds.
 */
#include "engine/archive/operation_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/errors.h"
#include "support/files.h"
#include "fixtures/temp_dir.h"
#include "support/json_text.h"
#include "support/platform/process_table.h"
#include "support/platform/system_info.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::string hours_ago(int hours) { return iso_utc(now() - std::chrono::hours(hours)); }

// Takes the time from the file clock because last_write_time expects that clock's time points,
// whose epoch may differ from the system clock's.
void set_mtime_hours_ago(const fs::path& path, int hours) {
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(hours);
    fs::last_write_time(path, when);
}

// Builds the record of a holder on another computer, started one hour ago, and lets the given
// fields replace or extend the defaults. Passing just started_at, for instance, keeps the host
// OTHER-PC and the fixed token, so that record is judged by its age. There is no process_started
// unless a test adds it.
std::string record_text(const OJson& fields) {
    OJson record{{"host", "OTHER-PC"},        {"operation", "Nightly document processing"},
                 {"owner", "Ravlo on OTHER-PC"}, {"process_id", 4242},
                 {"protocol", 1},                {"started_at", hours_ago(1)},
                 {"token", "0123456789abcdef0123456789abcdef"}};
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
    return json_text(record, JsonStyle::Indented);
}

// The names in a folder, sorted.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class OperationLockTest : public ::testing::Test {
protected:
    // Must stay declared before lock_path, whose initializer reads it; members are initialized in
    // declaration order.
    test::TempDir root;
    fs::path lock_path = root.path() / ".ravlo-operation.lock";
};

TEST_F(OperationLockTest, PathComesFromTheSettings) {
    EXPECT_EQ(operation_lock_path({{"archive_root", root.path().string()}}), lock_path);
    // An explicit path wins over the archive root, and the blanks around it are trimmed.
    EXPECT_EQ(operation_lock_path({{"archive_root", "/a"}, {"operation_lock_path", "  /b/x.lock "}}), "/b/x.lock");
    // A setting of nothing but blanks counts as absent, so the default name under the archive root
    // applies.
    EXPECT_EQ(operation_lock_path({{"archive_root", "/a"}, {"operation_lock_path", "  "}}),
              fs::path("/a") / ".ravlo-operation.lock");
    // Never the working folder.
    EXPECT_THROW(operation_lock_path({}), InputError);
    EXPECT_THROW(operation_lock_path({{"archive_root", "  "}}), InputError);
    EXPECT_EQ(archive_operation_lock({{"archive_root", "/a"}}).stale_after(), std::chrono::hours(12));
}

TEST_F(OperationLockTest, AcquireWritesTheRecordAndExcludesOthers) {
    ArchiveOperationLock lock(lock_path);
    // The status of a free lock has exactly these two keys; a reader must check locked before
    // looking for an owner or a token.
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
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "operation", "owner", "process_id", "process_started",
                                              "protocol", "started_at", "token"}));
    EXPECT_NE(test::slurp(lock_path).find("\n  \"host\": "), std::string::npos);
    EXPECT_TRUE(parse_iso(stored["started_at"].get<std::string>()).has_value());
    EXPECT_NE(stored["started_at"].get<std::string>().find("+00:00"), std::string::npos);

    ArchiveOperationLock other(lock_path);
    try {
        other.acquire("File Follow-up Document", "Ravlo user bob");
        FAIL() << "second acquire succeeded";
    } catch (const OperationLockBusy& busy) {
        EXPECT_EQ(std::string(busy.what()), "Archive is locked by Ravlo user anna: Delete Attention PDF (started " +
                                                stored["started_at"].get<std::string>() + ")");
        EXPECT_EQ(busy.status()["token"], *lock.token());
        EXPECT_EQ(busy.status()["stale"], false);
    }
    // The refused handle holds no token, so it has no claim on the file that belongs to the first
    // handle.
    EXPECT_FALSE(other.token().has_value());

    lock.release();
    EXPECT_FALSE(fs::exists(lock_path));
    EXPECT_TRUE(entries_of(root.path()).empty());  // nothing is left in the archive
    EXPECT_FALSE(lock.token().has_value());
    lock.release();  // a second release does nothing
    // A handle that was refused earlier can be used again once the lock is free.
    other.acquire("File Follow-up Document", "Ravlo user bob");
    other.release();
}

TEST_F(OperationLockTest, NonAsciiTextIsEscaped) {
    ArchiveOperationLock lock(lock_path);
    lock.acquire("Löschen", "Ravlo user Zoë");
    std::string text = test::slurp(lock_path);
    EXPECT_NE(text.find("L\\u00f6schen"), std::string::npos);
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // the comparison with 0x80.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // Reading the record turns the escapes back into UTF-8, so callers see the original owner
    // text.
    EXPECT_EQ(lock.status()["owner"], "Ravlo user Zoë");
    lock.release();
}

TEST_F(OperationLockTest, StaleRecordsAreTakenOverFreshOnesAreNot) {
    struct Case {
        int age_hours;
        int stale_hours;
        bool taken_over;
    };
    // The planted records come from another computer, so age against the limit decides: 13 hours
    // exceeds 12 and is taken over, 11 does not. A limit of zero still leaves a record written
    // just now in force, while one that is 2 hours old is stale.
    const Case cases[] = {{13, 12, true}, {11, 12, false}, {2, 0, true}, {0, 0, false}, {2, 1, true}};
    // A guard file left by a holder that died during a takeover holds no flock: it
    // blocks nothing and goes with the next takeover.
    root.write(std::string(".ravlo-operation.lock") + OPERATION_LOCK_GUARD_SUFFIX, "");
    for (const auto& c : cases) {
        root.write(".ravlo-operation.lock", record_text({{"started_at", hours_ago(c.age_hours)}}));
        ArchiveOperationLock lock(lock_path, c.stale_hours);
        EXPECT_EQ(lock.status()["stale"], c.taken_over) << c.age_hours;
        if (c.taken_over) {
            auto held = lock.acquire("Nightly document processing", "Ravlo on HERE");
            EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], held["token"]);
            lock.release();
        } else {
            EXPECT_THROW(lock.acquire("x", "y"), OperationLockBusy);
            // A refused acquire must leave the other holder's record as it was; the fixed token
            // from record_text shows that it did.
            EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], "0123456789abcdef0123456789abcdef");
        }
        // After a takeover and release the file is already gone, which remove reports by returning
        // false rather than by throwing. After a refusal the planted record is still there and has
        // to go before the next case.
        fs::remove(lock_path);
    }
    // Nothing is left beside the lock (no guard file either).
    EXPECT_TRUE(entries_of(root.path()).empty());
}

// A pid that no longer names a process: a child that has exited and been reaped.
long long finished_process_id() {
    // The child leaves through _exit so that it runs neither the exit handlers nor the buffered
    // output it inherited from the test program. Waiting for it is what frees the id, since an
    // unreaped child keeps its entry in the process table.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// On this computer the holder's process decides: a live holder keeps its lock however
// long it works, a lock whose holder is gone is free at once, and a process that was
// given the holder's id later is not taken for the holder.
TEST_F(OperationLockTest, HoldersOnThisComputerAreJudgedByTheirProcess) {
    const std::string here = computer_name();
    const long long self = ::getpid();
    // The value call throws when no start mark can be read, which fails the test at once instead
    // of comparing against an empty mark.
    const std::string own_mark = own_process_start_mark().value();
    struct Case {
        const char* what;
        OJson fields;
        bool stale;
    };
    // With host and mark both matching, age is ignored, even at 100 hours. Without a mark a live
    // id could belong to a later process, so the 12-hour limit decides: 1 hour is kept, 13 is
    // stale. Cases without a host keep OTHER-PC, where a local process id proves nothing. An id
    // stored as text is not looked up as a process, so that record is kept at 1 hour although the
    // process is gone.
    const Case cases[] = {
        {"live holder, 13 hours", {{"host", here}, {"process_id", self}, {"process_started", own_mark},
                                   {"started_at", hours_ago(13)}}, false},
        {"live holder, 100 hours", {{"host", here}, {"process_id", self}, {"process_started", own_mark},
                                    {"started_at", hours_ago(100)}}, false},
        {"holder gone, just now", {{"host", here}, {"process_id", finished_process_id()},
                                   {"process_started", own_mark}, {"started_at", hours_ago(0)}}, true},
        {"holder gone, no mark", {{"host", here}, {"process_id", finished_process_id()},
                                  {"started_at", hours_ago(0)}}, true},
        {"id reused by a later process", {{"host", here}, {"process_id", self},
                                          {"process_started", "another-boot:12345"}, {"started_at", hours_ago(0)}},
         true},
        {"live id, no mark, 1 hour", {{"host", here}, {"process_id", self}, {"started_at", hours_ago(1)}}, false},
        {"live id, no mark, 13 hours", {{"host", here}, {"process_id", self}, {"started_at", hours_ago(13)}}, true},
        {"other computer, id gone, 1 hour", {{"process_id", finished_process_id()}, {"started_at", hours_ago(1)}},
         false},
        {"other computer, 13 hours", {{"process_id", self}, {"process_started", own_mark},
                                      {"started_at", hours_ago(13)}}, true},
        {"process id as text", {{"host", here}, {"process_id", std::to_string(finished_process_id())},
                                {"started_at", hours_ago(1)}}, false},
    };
    for (const auto& c : cases) {
        root.write(".ravlo-operation.lock", record_text(c.fields));
        ArchiveOperationLock lock(lock_path);
        EXPECT_EQ(lock.status()["stale"], c.stale) << c.what;
        if (c.stale) {
            auto held = lock.acquire("Nightly document processing", "Ravlo on HERE");
            EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], held["token"]) << c.what;
            lock.release();
        } else {
            EXPECT_THROW(lock.acquire("x", "y"), OperationLockBusy) << c.what;
            EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], "0123456789abcdef0123456789abcdef") << c.what;
        }
        fs::remove(lock_path);
    }
}

// A lock this process holds carries its start mark and is never stale to a second handle.
TEST_F(OperationLockTest, OwnLockCarriesTheProcessStartMark) {
    ArchiveOperationLock lock(lock_path);
    auto held = lock.acquire("Nightly document processing", "Ravlo on HERE");
    EXPECT_EQ(held["process_started"], own_process_start_mark().value());
    // Make it look 20 hours old: its holder still runs, so it is not taken over.
    OJson stored = OJson::parse(test::slurp(lock_path));
    // Changes the time alone; the host, process id, start mark and token stay those of the running
    // holder.
    stored["started_at"] = hours_ago(20);
    fs::remove(lock_path);
    root.write(".ravlo-operation.lock", json_text(stored, JsonStyle::Indented));
    ArchiveOperationLock other(lock_path);
    EXPECT_EQ(other.status()["stale"], false);
    EXPECT_THROW(other.acquire("x", "y"), OperationLockBusy);
    // Ownership follows the token in the file, so the rewritten record still counts as this
    // handle's own and is removed.
    lock.release();
    EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(OperationLockTest, StatusForms) {
    // Lists just the keys that matter for a content; other keys in the status are not compared.
    struct Case {
        const char* content;
        OJson expected_subset;
    };
    // Text that is not a JSON object gets the placeholder owner. In an object, an empty owner
    // falls back to the host, here NAS-PC, and then to the placeholder; an empty started_at
    // becomes null. The time from the year 2000 is accepted without an offset and is stale, while
    // "yesterday" is passed through as written and does not make the lock stale.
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
        // One hour is well under the default limit, so contents judged by the file's own time come
        // out as not stale.
        set_mtime_hours_ago(lock_path, 1);
        auto status = ArchiveOperationLock(lock_path).status();
        EXPECT_EQ(status["path"], lock_path.string());
        for (auto it = c.expected_subset.begin(); it != c.expected_subset.end(); ++it) {
            EXPECT_EQ(status[it.key()], it.value()) << c.content << " " << it.key();
        }
        // The token key appears for the contents that parse as an object, even if the token is
        // empty, and is absent for the rest. The opening brace is enough to tell them apart among
        // these cases.
        EXPECT_EQ(status.contains("token"), std::string(c.content).starts_with("{")) << c.content;
    }
}

TEST_F(OperationLockTest, UnreadableFileIsJudgedByItsModificationTime) {
    root.write(".ravlo-operation.lock", "garbage");
    // With no readable start time the file's age stands in for it: 11 hours is inside the default
    // limit of 12, and the 13 hours set further down are beyond it.
    set_mtime_hours_ago(lock_path, 11);
    ArchiveOperationLock lock(lock_path);
    try {
        lock.acquire("x", "y");
        FAIL();
    } catch (const OperationLockBusy& busy) {
        EXPECT_STREQ(busy.what(), "Archive is locked by Unknown process: Unknown archive operation (started an unknown time)");
    }
    set_mtime_hours_ago(lock_path, 13);
    // The same handle gives a new verdict, so status has to read the file afresh on each call.
    EXPECT_EQ(lock.status()["stale"], true);
    lock.acquire("x", "y");
    EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], *lock.token());
    lock.release();
}

TEST_F(OperationLockTest, RecordWithoutTimeNeverExpires) {
    root.write(".ravlo-operation.lock", "{\"owner\": \"someone\"}");
    // The record is readable but has no start time. The age of the file must not be used instead,
    // as it is for unreadable contents, so even 100 hours change nothing.
    set_mtime_hours_ago(lock_path, 100);
    ArchiveOperationLock lock(lock_path);
    EXPECT_THROW(lock.acquire("x", "y"), OperationLockBusy);
    EXPECT_TRUE(fs::exists(lock_path));
}

TEST_F(OperationLockTest, AFolderAtTheLockPathIsNeverRemoved) {
    fs::create_directories(lock_path / "inside");
    // Set after the inner folder is made, because creating an entry updates the parent's
    // modification time. At 30 hours the age alone would allow a takeover, so the refusal comes
    // from the path being a folder.
    set_mtime_hours_ago(lock_path, 30);
    ArchiveOperationLock lock(lock_path);
    EXPECT_EQ(lock.status()["owner"], "Unknown process");
    EXPECT_THROW(lock.acquire("x", "y"), OperationLockBusy);
    EXPECT_TRUE(fs::is_directory(lock_path / "inside"));
}

// The message has its own fallback words, which differ from the placeholders that status fills in.
// Empty, null and missing fields are treated alike.
TEST_F(OperationLockTest, BusyTextFallbacks) {
    EXPECT_EQ(OperationLockBusy::message_for(OJson{{"owner", ""}, {"operation", ""}, {"started_at", nullptr}}),
              "Archive is locked by another process: archive work (started an unknown time)");
    EXPECT_EQ(OperationLockBusy::message_for(OJson::object()),
              "Archive is locked by another process: archive work (started an unknown time)");
}

TEST_F(OperationLockTest, ReleaseAfterLossOfOwnership) {
    ArchiveOperationLock lock(lock_path);
    lock.acquire("x", "y");
    // Simulates the record vanishing while it is held. Release reports the loss but still forgets
    // the token, which is why the next release returns quietly.
    fs::remove(lock_path);
    try {
        lock.release();
        FAIL();
    } catch (const RuntimeFailure& error) {
        EXPECT_STREQ(error.what(), "Archive operation lock ownership changed");
    }
    EXPECT_FALSE(lock.token().has_value());
    lock.release();  // nothing held any more

    // Taken over by another holder: its file stays.
    lock.acquire("x", "y");
    // A different token in the file marks a new holder, so release must throw and leave that file
    // alone.
    root.write(".ravlo-operation.lock", record_text({{"token", "ffffffffffffffffffffffffffffffff"}}));
    EXPECT_THROW(lock.release(), RuntimeFailure);
    EXPECT_EQ(OJson::parse(test::slurp(lock_path))["token"], "ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(entries_of(root.path()), std::vector<std::string>{".ravlo-operation.lock"});
}

TEST_F(OperationLockTest, CreatesMissingFoldersAndPassesOtherFailuresOn) {
    ArchiveOperationLock deep(root.path() / "a" / "b" / "lock");
    deep.acquire("x", "y");
    EXPECT_TRUE(fs::exists(root.path() / "a" / "b" / "lock"));
    deep.release();
    // A file where the folder must go.
    root.write("file", "x");
    // The parent path is a regular file, so the folder cannot be made. The filesystem error
    // reaches the caller as it is instead of being reported as a busy lock.
    ArchiveOperationLock blocked(root.path() / "file" / "lock");
    EXPECT_THROW(blocked.acquire("x", "y"), fs::filesystem_error);
    EXPECT_FALSE(blocked.token().has_value());
}

// What one racing child reported: exit code 0 with its token (it holds the lock),
// 1 (refused as busy), anything else a failure.
struct RaceOutcome {
    int winners = 0;
    // Overwritten by each winner that is read, so it identifies the holder only when winners is 1.
    std::string winner_token;
    // Also set when a pipe or fork fails, so that a broken setup is not mistaken for a lost race.
    bool child_failed = false;
};

// Starts `racers` child processes that call acquire on the lock at one moment, with
// random pauses inside the takeover. Each reports a code (0: it holds the lock, 1: refused
// as busy, else a failure) and its token; winners keep running, holding the lock without
// releasing it, until every child has reported (a holder that is gone would free it).
// `meanwhile` runs in this process once the children are started.
RaceOutcome race_for_lock(const fs::path& lock_path, int racers, unsigned seed_base,
                          const std::function<void()>& meanwhile = {}) {
    RaceOutcome outcome;
    // Children block on reading this pipe until the parent has started them all, which brings
    // their acquire calls close together.
    int start[2];
    // Nothing is ever written here. Children wait for end of file, which comes once no write end
    // is left open.
    int hold[2];
    if (::pipe(start) != 0 || ::pipe(hold) != 0) return RaceOutcome{0, "", true};
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < racers; ++i) {
        int result[2];
        if (::pipe(result) != 0) return RaceOutcome{0, "", true};
        pid_t pid = ::fork();
        if (pid < 0) return RaceOutcome{0, "", true};
        // The child has to close its inherited copy of the hold pipe's write end. With that copy
        // open, its own read on hold would not reach end of file, and the parent would wait for it
        // forever.
        if (pid == 0) {
            ::close(start[1]);
            ::close(hold[1]);
            ::close(result[0]);
            char go;
            if (::read(start[0], &go, 1) != 1) ::_exit(3);
            // Round and child index spread the seeds, and the process id makes them differ between
            // runs, so the pauses of a failed round are not repeatable.
            unsigned seed = seed_base * 7919u + static_cast<unsigned>(i) * 104729u + static_cast<unsigned>(::getpid());
            // Installed after the fork, so it affects this child alone. The lambda is mutable
            // because rand_r advances the captured seed; each matching step then pauses for 0 to
            // 1999 microseconds.
            set_fault_hook([seed](std::string_view step) mutable {
                if (step.starts_with("operation_lock.")) ::usleep(static_cast<useconds_t>(rand_r(&seed) % 2000));
            });
            std::string answer = "1";
            try {
                // The handle goes out of scope before the answer is sent, yet the callers expect
                // the winner's token to be in the file afterwards. The race therefore relies on
                // the destructor leaving the lock in place.
                ArchiveOperationLock lock(lock_path);
                lock.acquire("race", "child");
                // A winner's answer is the digit followed by its 32-character token, 33 bytes in
                // all, which fits in the pipe without waiting for the parent to read.
                answer = "0" + *lock.token();
            } catch (const OperationLockBusy&) {
                answer = "1";
            } catch (...) {
                answer = "2";
            }
            if (::write(result[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(2);
            ::close(result[1]);
            char ignored;
            while (::read(hold[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(result[1]);
        children.emplace_back(pid, result[0]);
    }
    ::close(start[0]);
    ::close(hold[0]);
    // One byte for each child, as each reads exactly one; four racers get "gggg" in a single
    // write.
    std::string go(static_cast<std::size_t>(racers), 'g');
    if (::write(start[1], go.data(), go.size()) != static_cast<ssize_t>(go.size())) outcome.child_failed = true;
    ::close(start[1]);
    // Runs while the children race. Their answers wait in the pipes until the loop below reads
    // them.
    if (meanwhile) meanwhile();
    // Reads each pipe to end of file, which comes when that child has closed its write end after
    // reporting. Winners are still alive through this loop, so a slower child cannot find the
    // lock's holder gone.
    for (auto& [pid, fd] : children) {
        std::string answer;
        char buffer[64];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        if (answer.starts_with("0")) {
            ++outcome.winners;
            outcome.winner_token = answer.substr(1);
        } else if (answer != "1") {
            outcome.child_failed = true;
        }
    }
    ::close(hold[1]);
    // The hold pipe must be closed before this loop, since the children exit only on its end of
    // file. Waiting first would block both sides.
    for (auto& [pid, fd] : children) {
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            outcome.child_failed = true;
    }
    return outcome;
}

// Several processes racing for one lock, over a stale lock and over no lock at all:
// exactly one of them holds it afterwards, every round.
TEST_F(OperationLockTest, RacingProcessesTakeTheLockExactlyOnce) {
    constexpr int ROUNDS = 40;
    constexpr int RACERS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        // Rounds 3, 7 and so on up to 39 start without a lock file, 10 of the 40; the others start
        // with a stale one.
        bool stale_first = round % 4 != 3;
        if (stale_first) root.write(".ravlo-operation.lock", record_text({{"started_at", hours_ago(20)}}));
        RaceOutcome outcome = race_for_lock(lock_path, RACERS, static_cast<unsigned>(round));
        ASSERT_FALSE(outcome.child_failed) << "round " << round;
        ASSERT_EQ(outcome.winners, 1) << "round " << round;
        ASSERT_EQ(OJson::parse(test::slurp(lock_path))["token"], outcome.winner_token) << "round " << round;
        ASSERT_EQ(entries_of(root.path()), std::vector<std::string>{".ravlo-operation.lock"})
            << "round " << round;
        // The winner exits without releasing, so its file remains and would spoil a round meant to
        // start with no lock.
        fs::remove(lock_path);
    }
}

// A holder whose lock has grown stale releases it while other processes take it over:
// the release removes only its own lock, never the new holder's.
TEST_F(OperationLockTest, ReleaseRacingATakeoverNeverRemovesTheNewLock) {
    constexpr int ROUNDS = 25;
    for (int round = 0; round < ROUNDS; ++round) {
        ArchiveOperationLock holder(lock_path);
        holder.acquire("long work", "Ravlo on HERE");
        // The holder has held it for 20 hours.
        root.write(".ravlo-operation.lock", record_text({{"started_at", hours_ago(20)}, {"token", *holder.token()}}));
        bool released = true;
        std::string release_error;
        // The release is delayed by 0, 400, 800, 1200 or 1600 microseconds depending on the round,
        // so that it meets the takeover at different steps.
        RaceOutcome outcome = race_for_lock(lock_path, 3, static_cast<unsigned>(round) + 1000u, [&] {
            ::usleep(static_cast<useconds_t>((round % 5) * 400));
            try {
                holder.release();
            } catch (const RuntimeFailure& error) {
                release_error = error.what();
                released = false;
            }
        });
        ASSERT_FALSE(outcome.child_failed) << "round " << round;
        // Unlike in the plain race, a round without a winner is allowed here, provided the release
        // succeeded and the file is gone.
        ASSERT_LE(outcome.winners, 1) << "round " << round;
        if (!released) {  // it was taken over first
            EXPECT_EQ(release_error, "Archive operation lock ownership changed");
            // The holder loses ownership only if a racer has put its own token in place, so a
            // failed release requires a winner.
            ASSERT_EQ(outcome.winners, 1) << "round " << round;
        }
        if (outcome.winners == 1) {
            ASSERT_TRUE(fs::exists(lock_path)) << "the new holder's lock was removed in round " << round;
            ASSERT_EQ(OJson::parse(test::slurp(lock_path))["token"], outcome.winner_token) << "round " << round;
        } else {
            ASSERT_FALSE(fs::exists(lock_path)) << "round " << round;
        }
        // At most the winner's lock file may remain, whichever side came first.
        ASSERT_LE(entries_of(root.path()).size(), 1u) << "round " << round;  // no guard left behind
        fs::remove(lock_path);
    }
}

}  // namespace
}  // namespace ravlo
