// A filing broken off by a crash, and the next run's clean-up of it.
#include "engine/processing/filing_journal.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engine/archive/manual_set_marker.h"
#include "engine/processing/live_processor.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/env_guard.h"
#include "fixtures/guards.h"
#include "fixtures/live_archive.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "support/files.h"
#include "support/pdf.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::answer_set;
using test::bundle_answer;
using test::FakeAiServer;
using test::LiveArchive;
using test::ScopedAiEnvironment;
using test::slurp;

// Every PDF below a folder, by path relative to it.
std::vector<std::string> pdfs_below(const fs::path& root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".pdf")
            found.push_back(fs::relative(entry.path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Hidden temporaries, filing records and work folders of this process's runs.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if ((name.starts_with(".") && name.ends_with(".tmp")) || name.ends_with(FILING_INTENT_SUFFIX))
            found.push_back(entry.path().string());
    }
    return found;
}

class FilingJournal : public ::testing::Test {
protected:
    test::SleeperGuard no_waits{[](std::chrono::milliseconds) {}};
    test::FaultHookGuard hooks;
    FakeAiServer server;
    ScopedAiEnvironment environment{server};
};

// A run that dies (as a kill would end it) when `step` is reached; returns its exit status.
int run_until_killed(const LiveArchive& archive, const std::string& step) {
    const pid_t child = ::fork();
    if (child == 0) {
        set_fault_hook([&](std::string_view reached) {
            if (reached == step) ::_exit(9);
        });
        try {
            run_live_processor(archive.database());
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run dies between the first and the second Set copy. The next run removes the first
// copy (the AI now reads its invoice number differently, so it would otherwise be filed
// twice under two names), files the Bundle once, and leaves nothing of the broken run.
TEST_F(FilingJournal, CrashBetweenTwoSetCopiesIsCleanedUpByTheNextRun) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("B.pdf", 3);
    const std::string original = sha256_file(bundle);
    const fs::path month = archive.sorted() / "Acme" / "2026" / "August";
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1"), answer_set(2, 3, "Acme", "2", "2")}));
    ASSERT_EQ(run_until_killed(archive, "verified_copy.write " + (month / "Job2_Invoice2.pdf").string()), 9);
    ASSERT_TRUE(fs::is_regular_file(month / "Job1_Invoice1.pdf"));  // the state a crash leaves
    ASSERT_EQ(sha256_file(bundle), original);
    ASSERT_TRUE(fs::exists(archive.root() / ".ravlo-operation.lock"));  // its holder is gone

    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1A", "1"), answer_set(2, 3, "Acme", "2", "2")}));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["filed_sets"], 2);
    EXPECT_EQ(pdfs_below(archive.sorted()),
              (std::vector<std::string>{"Acme/2026/August/Job1_Invoice1A.pdf", "Acme/2026/August/Job2_Invoice2.pdf"}));
    EXPECT_EQ(test::page_numbers(month / "Job1_Invoice1A.pdf"), (std::vector<int>{1}));
    EXPECT_EQ(test::page_numbers(month / "Job2_Invoice2.pdf"), (std::vector<int>{2, 3}));
    bool announced = false;
    for (const auto& event : result["events"])
        announced = announced || event.get<std::string>().starts_with("Removed 1 copy(ies) that an interrupted filing of B.pdf");
    EXPECT_TRUE(announced) << result["events"].dump(1);
    EXPECT_FALSE(path_exists(bundle));
    EXPECT_TRUE(leftovers(archive.root()).empty());
    EXPECT_FALSE(fs::exists(archive.root() / ".ravlo-operation.lock"));
    // Both runs kept a recovery copy of the whole Bundle.
    int copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(archive.recovery()))
        if (entry.path().filename() == "B.pdf" && sha256_file(entry.path()) == original) ++copies;
    EXPECT_EQ(copies, 2);
}

// A run that dies after the Bundle's removal has filed it: the next run keeps the Sets,
// indexes them and drops the record.
TEST_F(FilingJournal, CrashAfterTheBundleWasRemovedKeepsTheFiling) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("C.pdf", 2);
    server.push_anthropic_text(bundle_answer({answer_set(1, 2, "Acme", "5", "5")}));
    ASSERT_EQ(run_until_killed(archive, "live.marker_removal " + manual_set_marker(bundle).string()), 9);
    ASSERT_FALSE(path_exists(bundle));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(pdfs_below(archive.sorted()), (std::vector<std::string>{"Acme/2026/August/Job5_Invoice5.pdf"}));
    const auto indexed = archive.database().run([](Connection& connection) {
        return connection.query("SELECT path FROM archive_documents").size();
    });
    EXPECT_EQ(indexed, 1u);
    bool announced = false;
    for (const auto& event : result["events"])
        announced = announced || event == "Completed the records of an interrupted filing of C.pdf: 1 Set(s) in place";
    EXPECT_TRUE(announced) << result["events"].dump(1);
    EXPECT_TRUE(leftovers(archive.root()).empty());
}

// Only what the filing wrote goes: a file changed since, or one that was there before the
// record, stays; the folders the filing made go when they are empty.
TEST(FilingRecord, CleanUpRemovesOnlyWhatStillMatches) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("D.pdf", 2);
    const fs::path recovery = archive.recovery() / "live_processing" / "20260814010000-abcdef12" / "D.pdf";
    fs::create_directories(recovery.parent_path());
    fs::copy_file(bundle, recovery);
    const fs::path ours = archive.sorted() / "New Co" / "2026" / "May" / "Job1_Invoice1.pdf";
    const fs::path changed = archive.sorted() / "New Co" / "2026" / "May" / "Job2_Invoice2.pdf";
    const fs::path other = archive.attention() / "D__bundle3.pdf";
    FilingIntent intent{"20260814010000-abcdef12", bundle, sha256_file(bundle), recovery, fs::path(bundle).concat(".m"),
                        {{ours, sha256_hex("ours")}, {changed, sha256_hex("changed")}, {other, sha256_hex("other")}},
                        missing_folders(archive.sorted(), ours)};
    EXPECT_EQ(intent.new_folders, (std::vector<fs::path>{archive.sorted() / "New Co", archive.sorted() / "New Co" / "2026",
                                                         archive.sorted() / "New Co" / "2026" / "May"}));
    write_filing_intent(intent);
    fs::create_directories(ours.parent_path());
    std::ofstream(ours) << "ours";
    std::ofstream(changed) << "changed by someone";
    std::ofstream(other) << "a file put there by hand";
    const fs::path partial = in_progress_path(changed);
    std::ofstream(partial) << "half a copy";
    const fs::path progress_temp = in_progress_path(archive.progress_path());
    std::ofstream(progress_temp) << "{";
    const fs::path stray = archive.sorted() / ".Unrelated.pdf.0123456789abcdef0123456789abcdef.tmp";
    std::ofstream(stray) << "not named by the record";

    const auto messages = clean_up_interrupted_filings(archive.database(), archive.settings());
    EXPECT_FALSE(path_exists(ours));
    EXPECT_EQ(slurp(changed), "changed by someone");
    EXPECT_EQ(slurp(other), "a file put there by hand");
    EXPECT_FALSE(path_exists(partial));
    EXPECT_FALSE(path_exists(progress_temp));
    EXPECT_TRUE(path_exists(stray));  // outside what this program's record names
    EXPECT_TRUE(fs::is_directory(archive.sorted() / "New Co" / "2026" / "May"));  // still holds a file
    EXPECT_FALSE(path_exists(filing_intent_path(recovery)));
    EXPECT_TRUE(fs::is_regular_file(recovery));  // recovery copies are kept
    EXPECT_TRUE(path_exists(bundle));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Removed 1 copy(ies) that an interrupted filing of D.pdf had placed; the Bundle is processed again");

    // A second clean-up finds nothing to do.
    EXPECT_TRUE(clean_up_interrupted_filings(archive.database(), archive.settings()).empty());
}

TEST(FilingRecord, WorkFoldersOfFinishedProcessesAreSwept) {
    // A temporary folder of the test's own, so processes of other tests neither sweep
    // this test's orphan first nor leave folders of their own in its way.
    test::TempDir temp;
    test::EnvGuard tmpdir("TMPDIR");
    setenv("TMPDIR", temp.path().c_str(), 1);
    TemporaryFolder held(work_folder_prefix());
    const fs::path mine = held.path();
    EXPECT_TRUE(mine.filename().string().starts_with(std::string(WORK_FOLDER_PREFIX) + std::to_string(::getpid()) + "_"));
    std::ofstream(mine / "cut.pdf") << "x";
    const pid_t child = ::fork();
    if (child == 0) {
        TemporaryFolder left(work_folder_prefix());
        ::_exit(0);  // ends without its destructor, as a killed run does
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const fs::path orphan = fs::temp_directory_path() / (std::string(WORK_FOLDER_PREFIX) + std::to_string(child) + "_");
    bool found = false;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        found = found || entry.path().string().starts_with(orphan.string());
    ASSERT_TRUE(found);
    EXPECT_GE(sweep_work_folders(), 1);
    found = false;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        found = found || entry.path().string().starts_with(orphan.string());
    EXPECT_FALSE(found);
    EXPECT_TRUE(fs::exists(mine / "cut.pdf"));  // a running process's folder stays
}

}  // namespace
}  // namespace ravlo
