/*
 * Exercises file changes in an archive on real files in temporary folders: stamps that tell
 * whether a file changed, a lock held for a scope, a change that can be undone, and the ids of
 * operations. The transaction tests share one Scene, whose run() plans, makes recovery copies,
 * places and replaces files, and removes the original last, which commits the change. Fault hooks
 * receive the name of each step and can record it, throw there or alter a file at that moment. The
 * tests then compare file contents and whole folder trees with the state before, either after
 * undo() or once the change has gone out of scope.
 */
#include "engine/archive/archive_change.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/guards.h"
#include "fixtures/temp_dir.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::slurp;

// Splits the count into whole seconds and the rest: 1'700'000'000'123'456'789 becomes
// 1'700'000'000 s and 123'456'789 ns, for access and modification time alike. Times before 1970 do
// not work, since the rest would be negative. A failed ASSERT leaves only this helper, not the
// calling test.
void set_mtime_ns(const fs::path& path, std::int64_t ns) {
    const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Every file below a folder with its content (folders as "<dir>").
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    // The iterator throws when root does not exist, so a caller whose folder may be missing has to
    // check first.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // Folders get an entry too, so a comparison of two trees also notices an empty folder left
        // behind.
        files[relative] = entry.is_directory() ? "<dir>" : slurp(entry.path());
    }
    return files;
}

// The temporaries in these tests have names that begin with a dot, so an empty result means that
// none was left. Folders with such names are reported as well.
std::vector<std::string> hidden_files(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path().string());
    return found;
}

// ---------------------------------------------------------------------------------------
// File stamps

TEST(FileStamps, ChangesThatAStampNotices) {
    test::TempDir dir;
    const fs::path file = dir.write("a.pdf", "12345");
    set_mtime_ns(file, 1'700'000'000'123'456'789);
    const FileStamp plain = take_file_stamp(file);
    EXPECT_EQ(plain.size, 5);
    EXPECT_EQ(plain.modified_ns, 1'700'000'000'123'456'789);
    EXPECT_TRUE(plain.sha256.empty());
    // Same bytes and time as the plain stamp, so the two differ in the hash alone.
    const FileStamp hashed = take_file_stamp(file, true);
    EXPECT_EQ(hashed.sha256, sha256_hex("12345"));

    struct Case {
        const char* name;
        std::function<void()> change;
        bool plain_matches;  // size and time only
    };
    // The cases that rewrite the file put the old time back, which leaves one difference each:
    // "123456" has six bytes instead of five, while "54321" keeps size and time, so that only a
    // stamp with a hash can notice it.
    const Case cases[] = {
        {"nothing", [] {}, true},
        {"one nanosecond later", [&] { set_mtime_ns(file, 1'700'000'000'123'456'790); }, false},
        {"longer", [&] { std::ofstream(file, std::ios::app) << "6"; set_mtime_ns(file, 1'700'000'000'123'456'789); },
         false},
        {"same size and time, other bytes",
         [&] { std::ofstream(file) << "54321"; set_mtime_ns(file, 1'700'000'000'123'456'789); }, true},
        {"gone", [&] { fs::remove(file); }, false},
        {"a folder in its place", [&] { fs::remove(file); fs::create_directory(file); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all copes with a file, a folder or nothing at this path, so no case depends on
        // what the one before it left.
        fs::remove_all(file);
        dir.write("a.pdf", "12345");
        set_mtime_ns(file, 1'700'000'000'123'456'789);
        c.change();
        EXPECT_EQ(matches_stamp(file, plain), c.plain_matches);
        // A match with the hash is expected for the untouched file alone; "same size and time,
        // other bytes" satisfies the plain stamp and must still fail here.
        EXPECT_EQ(matches_stamp(file, hashed), c.plain_matches && std::string(c.name) == "nothing");
    }
    // take_file_stamp() insists on a file and throws, whereas file_stamp() below answers with an
    // empty optional.
    EXPECT_THROW(take_file_stamp(dir / "missing.pdf"), RuntimeFailure);
}

TEST(FileStamps, LinksAreFollowedOnlyWhenAsked) {
    test::TempDir dir;
    const fs::path file = dir.write("real.pdf", "abc");
    fs::create_symlink(file, dir / "link.pdf");
    ASSERT_TRUE(file_stamp(dir / "link.pdf").has_value());
    EXPECT_EQ(*file_stamp(dir / "link.pdf"), *file_stamp(file));
    // Under NoFollow a link has no stamp at all, so it cannot match even the correct stamp of the
    // file it points to.
    EXPECT_FALSE(file_stamp(dir / "link.pdf", false, LinkRule::NoFollow).has_value());
    EXPECT_FALSE(matches_stamp(dir / "link.pdf", *file_stamp(file), LinkRule::NoFollow));
}

// ---------------------------------------------------------------------------------------
// The lock hold

TEST(ArchiveLockHolds, GoingOutOfScopeReleasesTheLock) {
    test::TempDir dir;
    const fs::path lock_file = dir / ".ravlo-operation.lock";
    {
        // The constructor takes the lock, and the lock file exists for as long as it is held.
        ArchiveLockHold hold(ArchiveOperationLock(lock_file), "Test operation", "tester");
        EXPECT_TRUE(hold.held());
        EXPECT_TRUE(fs::exists(lock_file));
        EXPECT_EQ(hold.acquired()["operation"], "Test operation");
        // A second holder is refused while the first holds it.
        EXPECT_THROW(ArchiveLockHold(ArchiveOperationLock(lock_file), "Other", "someone"), OperationLockBusy);
    }
    EXPECT_FALSE(fs::exists(lock_file));
    // Also when the scope is left by an exception.
    try {
        // Taking the lock a second time also shows that the first release left it free; the
        // destructor then runs during unwinding, before the handler is entered.
        ArchiveLockHold hold(ArchiveOperationLock(lock_file), "Test operation", "tester");
        throw RuntimeFailure("work failed");
    } catch (const RuntimeFailure&) {
    }
    EXPECT_FALSE(fs::exists(lock_file));
}

TEST(ArchiveLockHolds, AFailedReleaseIsReportedAndLeavesTheOtherLock) {
    test::TempDir dir;
    const fs::path lock_file = dir / ".ravlo-operation.lock";
    ArchiveLockHold hold(ArchiveOperationLock(lock_file), "Test operation", "tester");
    // Another process took the lock over meanwhile.
    fs::remove(lock_file);
    // The takeover is played by deleting the lock file and acquiring a new lock at the same path.
    // The hold still believes that it owns the lock and has to find out from the file.
    ArchiveOperationLock other(lock_file);
    other.acquire("Other operation", "someone else");
    const std::string other_text = slurp(lock_file);
    EXPECT_THROW(hold.release(), RuntimeFailure);
    // A release that throws still ends the hold, so its destructor does not try again on a lock
    // that belongs to someone else.
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(slurp(lock_file), other_text);
    EXPECT_EQ(hold.release_quietly(), "");  // nothing is held any more
    other.release();
}

// ---------------------------------------------------------------------------------------
// The transaction

// An archive with an original to file, an existing file to replace and a recovery root.
struct Scene {
    // Members are initialised in the order of their declaration, and the paths below are built
    // from dir and archive, so these two have to stay in front.
    test::TempDir dir;
    fs::path archive = dir / "archive";
    fs::path original = dir / "waiting" / "Bundle.pdf";
    fs::path existing = archive / "Acme" / "Old.pdf";
    fs::path recovery = dir / "recovery" / "op1";
    // The folder "2026" does not exist yet, so the change has to make it and an undo has to take
    // it away again. The folder of the second file is already there, because Old.pdf lies in it.
    fs::path first = archive / "Acme" / "2026" / "New.pdf";
    fs::path second = archive / "Acme" / "Second.pdf";

    Scene() {
        dir.write("waiting/Bundle.pdf", "the bundle");
        dir.write("archive/Acme/Old.pdf", "the old set");
    }

    // The whole change; a fault hook decides where it fails.
    void run(ArchiveChange& change) {
        // The plan is complete before the first placement, as the journal is told all of it at
        // once. The flag marks a destination where a file already exists and will be replaced.
        change.plan_placement(first);
        change.plan_placement(second);
        change.plan_placement(existing, true);
        // Taken before any copying: its hash is what the placed copy must have, and the whole
        // stamp is compared again before the original is removed.
        const FileStamp planned = take_file_stamp(original, true);
        change.make_recovery_folder(recovery, true);
        PlaceOptions in_recovery;
        in_recovery.create_parents = false;
        // Both copies are made before any file in the archive changes; Old.pdf is the backup that
        // the replacement further down names.
        change.keep_recovery_copy(original, recovery / "Bundle.pdf", in_recovery);
        change.keep_recovery_copy(existing, recovery / "Old.pdf", in_recovery);
        fault_point("test.folder " + first.parent_path().string());
        // Announced before the folder is created. The other way round, a failure between the two
        // steps would leave a folder that the change knows nothing about.
        change.made_folder(first.parent_path());
        create_directories_durable(first.parent_path());
        PlaceOptions expected;
        expected.expected_sha256 = planned.sha256;
        change.place_copy(original, first, expected);
        // Lies in the destination's own folder, thus on the same file system, and its leading dot
        // lets hidden_files() find it if it is left over.
        const fs::path temporary = second.parent_path() / ".second.tmp";
        fault_point("test.write " + temporary.string());
        change.write_temporary(temporary, "the second file");
        change.place_temporary(temporary, second);
        change.replace_with_copy(original, existing, recovery / "Old.pdf");
        // Has to stay last, because success here commits the change. The hook sees the step name
        // before the stamp is checked, and an original that no longer fits makes the given
        // InputError the one thrown.
        change.remove_original(original, planned, InputError("The Bundle changed"), "test.remove " + original.string());
    }
};

TEST(ArchiveChanges, ACommittedChangeKeepsEverything) {
    Scene scene;
    ArchiveChange change;
    scene.run(change);
    EXPECT_TRUE(change.committed());
    EXPECT_FALSE(fs::exists(scene.original));
    EXPECT_EQ(slurp(scene.first), "the bundle");
    EXPECT_EQ(slurp(scene.second), "the second file");
    EXPECT_EQ(slurp(scene.existing), "the bundle");
    EXPECT_EQ(slurp(scene.recovery / "Bundle.pdf"), "the bundle");
    EXPECT_EQ(slurp(scene.recovery / "Old.pdf"), "the old set");
    // New files are listed in the order of their placement; the replaced file appears in
    // replaced() only.
    EXPECT_EQ(change.created(), (std::vector<fs::path>{scene.first, scene.second}));
    ASSERT_EQ(change.replaced().size(), 1u);
    EXPECT_EQ(change.replaced()[0].backup, scene.recovery / "Old.pdf");
    EXPECT_TRUE(hidden_files(scene.dir.path()).empty());
}

// Every file step fails in turn. Before the commit point the archive is as it was, each
// recovery copy made is a true copy and no temporary is left; a failure cannot come after it.
TEST(ArchiveChanges, FaultAtEveryStepLosesNothing) {
    std::vector<std::string> steps;
    {
        Scene scene;
        // Installed after the Scene is built, here and in the failing runs, so setup steps are not
        // counted and step n means the same in each run.
        test::FaultHookGuard record([&](std::string_view step) { steps.emplace_back(step); });
        ArchiveChange change;
        scene.run(change);
    }
    // Without a lower bound, hooks that no longer fire would leave the loop with little or nothing
    // to do, and the test would still pass.
    ASSERT_GE(steps.size(), 12u);
    for (std::size_t fail_at = 0; fail_at < steps.size(); ++fail_at) {
        SCOPED_TRACE(steps[fail_at]);
        Scene scene;
        const auto archive_before = tree(scene.archive);
        std::size_t call = 0;
        // Starts as true so that a run which does not reach the inner handler fails the check
        // below.
        bool committed = true;
        try {
            // Throws once: with fail_at 2 the third call fails, and later calls find the counter
            // past it. The change is destroyed before this guard, so its undo runs with the hook
            // still installed but no longer throwing.
            test::FaultHookGuard fault([&](std::string_view) {
                if (call++ == fail_at) throw RuntimeFailure("injected fault");
            });
            ArchiveChange change;
            // committed() has to be read while the change still exists; the rethrow then destroys
            // it, and the destructor undoes the work.
            try {
                scene.run(change);
            } catch (...) {
                committed = change.committed();
                throw;
            }
            ADD_FAILURE() << "the change must fail";
        } catch (const RuntimeFailure& error) {
            EXPECT_STREQ(error.what(), "injected fault");
        }
        EXPECT_FALSE(committed);
        EXPECT_EQ(slurp(scene.original), "the bundle");
        EXPECT_EQ(tree(scene.archive), archive_before);
        EXPECT_TRUE(hidden_files(scene.dir.path()).empty());
        if (fs::exists(scene.recovery)) {
            for (const auto& [name, content] : tree(scene.recovery))
                EXPECT_EQ(content, name == "Bundle.pdf" ? "the bundle" : "the old set") << name;
            EXPECT_FALSE(fs::is_empty(scene.recovery));  // an empty one is removed again
        }
    }
}

TEST(ArchiveChanges, AChangeThatKeepsItsPlacementsRemovesOnlyItsTemporaries) {
    Scene scene;
    {
        ArchiveChange change(FailedChange::KeepPlacements);
        // Nothing commits this change, so leaving the block counts as a failure. The copy stays
        // under KeepPlacements, while the temporary, which was not placed, is removed.
        change.place_copy(scene.original, scene.first);
        change.write_temporary(scene.archive / "Acme" / ".left.tmp", "scratch");
    }
    EXPECT_EQ(slurp(scene.first), "the bundle");
    EXPECT_EQ(slurp(scene.original), "the bundle");
    EXPECT_TRUE(hidden_files(scene.dir.path()).empty());
}

TEST(ArchiveChanges, AnOriginalChangedBeforeTheCommitStaysAndTheChangeIsUndone) {
    Scene scene;
    const auto archive_before = tree(scene.archive);
    // Rewrites the original after the placements but before its stamp is checked, the last moment
    // at which a change can still be noticed.
    test::FaultHookGuard rewrite([&](std::string_view step) {
        if (step.starts_with("test.remove ")) std::ofstream(scene.original) << "rewritten meanwhile";
    });
    // Declared outside the try block so that it outlives the exception and undo() can be called by
    // hand.
    ArchiveChange change;
    try {
        scene.run(change);
        ADD_FAILURE() << "the change must fail";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "The Bundle changed");
    }
    EXPECT_FALSE(change.committed());
    change.undo();
    EXPECT_EQ(slurp(scene.original), "rewritten meanwhile");
    EXPECT_EQ(tree(scene.archive), archive_before);
}

TEST(ArchiveChanges, NothingIsUndoneAfterTheCommit) {
    Scene scene;
    {
        ArchiveChange change;
        scene.run(change);
        // A later failure of the caller's own (an index refresh, a marker) leaves it all.
    }
    EXPECT_EQ(slurp(scene.first), "the bundle");
    EXPECT_EQ(slurp(scene.second), "the second file");
    EXPECT_EQ(slurp(scene.existing), "the bundle");
}

TEST(ArchiveChanges, AFileThatAppearsAtADestinationIsNeverReplaced) {
    Scene scene;
    // Puts the file there at the rename step, so a look at the destination earlier in the copy
    // would not have seen it.
    test::FaultHookGuard appear([&](std::string_view step) {
        if (step == "verified_copy.rename " + scene.second.string()) std::ofstream(scene.second) << "put there by hand";
    });
    ArchiveChange change;
    change.plan_placement(scene.first);
    const auto place_both = [&] {
        change.place_copy(scene.original, scene.first);
        change.place_copy(scene.original, scene.second);
    };
    EXPECT_THROW(place_both(), RuntimeFailure);
    change.undo();
    EXPECT_EQ(slurp(scene.second), "put there by hand");
    EXPECT_FALSE(fs::exists(scene.first));  // our own copy was undone
    EXPECT_EQ(slurp(scene.original), "the bundle");
    EXPECT_TRUE(hidden_files(scene.dir.path()).empty());
}

TEST(ArchiveChanges, TheJournalHearsThePlanBeforeTheFirstPlacement) {
    Scene scene;
    std::vector<PlannedPlacement> heard;
    // Starts as true so that a journal which is not called fails the test. Each call overwrites
    // both values, so a call after the first placement would fail it too.
    bool first_existed = true;
    ArchiveChange change;
    change.set_journal([&](const std::vector<PlannedPlacement>& planned) {
        heard = planned;
        first_existed = fs::exists(scene.first);
    });
    scene.run(change);
    EXPECT_FALSE(first_existed);
    EXPECT_EQ(heard, (std::vector<PlannedPlacement>{{scene.first, false}, {scene.second, false}, {scene.existing, true}}));
}

TEST(ArchiveChanges, AJournalThatFailsStopsTheChangeBeforeAnythingIsPlaced) {
    Scene scene;
    const auto archive_before = tree(scene.archive);
    ArchiveChange change;
    // run() makes its recovery copies before it places anything, so the checks look at the archive
    // and the original, not at the recovery folder.
    change.set_journal([](const std::vector<PlannedPlacement>&) { throw RuntimeFailure("journal is full"); });
    EXPECT_THROW(scene.run(change), RuntimeFailure);
    change.undo();
    EXPECT_EQ(tree(scene.archive), archive_before);
    EXPECT_EQ(slurp(scene.original), "the bundle");
}

TEST(ArchiveChanges, AReplacedFileComesBackFromItsBackup) {
    Scene scene;
    {
        ArchiveChange change;
        change.make_recovery_folder(scene.recovery);
        change.keep_recovery_copy(scene.existing, scene.recovery / "Old.pdf");
        // The backup already exists when the replacement starts. The block then ends without a
        // commit, and the destructor puts the old content back.
        const fs::path temporary = scene.existing.parent_path() / ".joined.tmp";
        change.write_temporary(temporary, "joined pages");
        change.replace_with_temporary(temporary, scene.existing, scene.recovery / "Old.pdf");
        EXPECT_EQ(slurp(scene.existing), "joined pages");
    }
    EXPECT_EQ(slurp(scene.existing), "the old set");
    EXPECT_EQ(slurp(scene.recovery / "Old.pdf"), "the old set");  // recovery copies stay
    EXPECT_TRUE(hidden_files(scene.dir.path()).empty());
}

TEST(ArchiveChanges, ARecoveryFolderIsAlwaysNew) {
    Scene scene;
    // Made beforehand to provoke the refusal; sharing a folder would mix the recovery copies of
    // two operations.
    fs::create_directories(scene.recovery);
    ArchiveChange change;
    try {
        change.make_recovery_folder(scene.recovery);
        ADD_FAILURE() << "an existing folder must be refused";
    } catch (const RuntimeFailure& error) {
        EXPECT_EQ(std::string(error.what()), "Recovery folder already exists: " + scene.recovery.string());
    }
}

// ---------------------------------------------------------------------------------------
// Operation ids

TEST(OperationIds, TheirFormats) {
    test::TimeZoneGuard zone("Europe/London");
    // In UTC this is 00:00:03, so the hour 01 expected below shows that local time is used.
    test::ClockGuard clock(TimePoint(std::chrono::seconds(1'786'665'603)));  // 2026-08-14 01:00:03 BST
    const std::string local = local_time_operation_id();
    EXPECT_TRUE(std::regex_match(local, std::regex("20260814010003-[0-9a-f]{8}"))) << local;
    const std::string uuid = uuid_operation_id();
    // A random UUID (version 4) without hyphens: 12 + 1 + 3 + 1 + 15 = 32 digits, with the version
    // 4 in 13th place and the variant, 8 to b, in 17th.
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << uuid;
    EXPECT_NE(uuid, uuid_operation_id());
    // The id holds no time, so date and time come from the fixed clock and only the last eight
    // digits from the id.
    EXPECT_EQ(recovery_folder_name(uuid), "2026-08-14_010003_" + uuid.substr(0, 8));
}

}  // namespace
}  // namespace ravlo
