// The live run against files still being written, a log that fails after the work, and
// names and files that must not be trusted.
#include "engine/processing/live_processor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "fixtures/fake_ai_server.h"
#include "fixtures/growing_pdf.h"
#include "fixtures/guards.h"
#include "fixtures/live_archive.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "support/files.h"
#include "support/pdf.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::answer_set;
using test::bundle_answer;
using test::FakeAiServer;
using test::LiveArchive;
using test::ScopedAiEnvironment;
using test::slurp;

// The whole event text must match, Bundle name and reason included, so a caller gives the complete
// message. Where the end of a message is not fixed, the tests search with starts_with instead.
bool has_event(const Json& result, const std::string& text) {
    for (const auto& event : result["events"])
        if (event == text) return true;
    return false;
}

// The table name is joined into the SQL as it stands, so it has to be a fixed name written in a
// test. COUNT(*) without grouping gives one row even for an empty table, which is why the result
// is dereferenced without a check.
std::int64_t count_rows(const Database& database, const std::string& table) {
    return database.run([&](Connection& connection) {
        return connection.query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n");
    });
}

// The log's lines without their time and level columns.
std::vector<std::string> log_messages(const fs::path& log) {
    // The two columns take 35 characters: 23 for "2026-08-14 01:00:03,125", two spaces, then
    // "INFO" followed by six spaces. A line of 35 characters or fewer is kept whole, so a
    // malformed line still shows up in a comparison instead of turning into an empty message.
    std::vector<std::string> messages;
    for (const auto& line : split_lines(slurp(log))) messages.push_back(line.size() > 35 ? line.substr(35) : line);
    return messages;
}

// Members are built in the order of their declaration and the AI environment takes the server, so
// the server has to stand before it. Destruction runs the other way round, so the environment goes
// while the server still exists. One server serves a whole test, and its request count therefore
// adds up over several runs.
class LiveRunSafety : public ::testing::Test {
protected:
    // The sleeper put in place returns at once, so waits that go through it cost the tests no
    // time.
    test::SleeperGuard no_waits{[](std::chrono::milliseconds) {}};
    test::FaultHookGuard hooks;
    FakeAiServer server;
    ScopedAiEnvironment environment{server};
};

// ---- Bundles still being written ------------------------------------------------------------

// A scan whose page tree is written last, cut at 60 %: MuPDF can open it only by repairing
// it. It is not ready: not sent to the AI, untouched, and taken once it is complete.
TEST_F(LiveRunSafety, PdfThatNeedsRepairWaitsUntouched) {
    LiveArchive archive;
    const std::string complete = test::pdf_with_page_tree_last(3);
    // The multiplication comes first because this is integer arithmetic: 1000 bytes give 6000 / 10
    // = 600, while 6 / 10 on its own would be 0 and leave an empty file.
    const fs::path bundle = archive.add_bundle_bytes("Scan.pdf", complete.substr(0, complete.size() * 6 / 10));
    const std::string partial = slurp(bundle);

    const Json first = run_live_processor(archive.database());
    EXPECT_EQ(first["status"], "complete");
    EXPECT_EQ(first["completed"], 0);
    EXPECT_EQ(first["failed"], 0);
    EXPECT_EQ(server.request_count(), 0u);
    // Only the start of the message is compared, since the text after the last colon is not fixed
    // by this test. If no line matches, the whole log is printed.
    const auto messages = log_messages(archive.log_path());
    const auto waiting = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("Not ready, left in scanned for the next run: Scan.pdf - Incomplete or damaged PDF: ");
    });
    EXPECT_NE(waiting, messages.end()) << slurp(archive.log_path());
    EXPECT_EQ(slurp(bundle), partial);
    EXPECT_FALSE(fs::exists(archive.attention() / "Scan.pdf"));
    EXPECT_EQ(count_rows(archive.database(), "ai_usage"), 0);

    // The scanner finishes the file.
    std::ofstream(bundle, std::ios::binary | std::ios::app) << complete.substr(partial.size());
    test::make_ready(bundle);
    // The reply is queued only now because the first run must not ask for one. Its values return
    // in the filed path: pages 1 to 3 for Acme, with the two numbers forming Job1_Invoice1.pdf.
    server.push_anthropic_text(bundle_answer({answer_set(1, 3, "Acme", "1", "1")}));
    const Json second = run_live_processor(archive.database());
    EXPECT_EQ(second["filed_sets"], 1);
    EXPECT_EQ(test::page_numbers(archive.sorted() / "Acme" / "2026" / "August" / "Job1_Invoice1.pdf"),
              (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(path_exists(bundle));
}

// A complete 3-page scan whose writer still holds it open (it will append pages 4-6 as an
// incremental update): the file alone is valid, yet it waits.
TEST_F(LiveRunSafety, BundleOpenForWritingWaits) {
    LiveArchive archive;
    const auto pdf = test::pdf_with_incremental_update(3, 3);
    const fs::path bundle = archive.add_bundle_bytes("Paused.pdf", pdf.base);
    // Reading the three pages first shows that the base is a readable PDF by itself, so the run
    // below cannot be waiting because of damage.
    EXPECT_EQ(test::page_numbers(bundle), (std::vector<int>{1, 2, 3}));
    {
        // O_APPEND sends the later write to the end of the file; without it the update would
        // overwrite the beginning of the PDF. The enclosing block limits the life of the
        // descriptor, which closes at the brace, before the second run.
        UniqueFd writer(::open(bundle.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(writer.open());
        test::make_ready(bundle);
        const Json result = run_live_processor(archive.database());
        EXPECT_EQ(result["completed"], 0);
        EXPECT_TRUE(has_event(result, "Not ready, left in scanned for the next run: Paused.pdf - Still being scanned"))
            << result["events"].dump(1);
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_EQ(slurp(bundle), pdf.base);
        // The update goes through the same descriptor that was open during the run. A short write
        // would leave half an update and make the page checks below fail for the wrong reason, so
        // the test stops here.
        ASSERT_EQ(::write(writer.get(), pdf.update.data(), pdf.update.size()),
                  static_cast<ssize_t>(pdf.update.size()));
    }
    test::make_ready(bundle);
    EXPECT_EQ(test::page_numbers(bundle), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    server.push_anthropic_text(bundle_answer({answer_set(1, 6, "Acme", "2", "2")}));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["filed_sets"], 1);
    EXPECT_EQ(test::page_numbers(archive.sorted() / "Acme" / "2026" / "August" / "Job2_Invoice2.pdf"),
              (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// A writer that takes up the file after the listing, or that changes it between the
// listing and the Bundle's turn: the Bundle waits, and the AI is not asked.
TEST_F(LiveRunSafety, BundleTouchedAfterTheListingWaits) {
    struct Case {
        const char* what;
        const char* reason;
    };
    // Each case gets a new archive, but the AI server is shared, so a request made in one case
    // would also show in the count of the later ones.
    for (const Case c : {Case{"opened", "Still being written by another program"},
                         Case{"appended", "Changed since it was listed"},
                         Case{"replaced", "Changed since it was listed"}}) {
        SCOPED_TRACE(c.what);
        LiveArchive archive;
        const fs::path bundle = archive.add_bundle("B.pdf", 2);
        // This copy follows what the callback writes, so the comparison at the end shows changes
        // made by the run itself and not those of the simulated writer.
        std::string expected = slurp(bundle);
        // The descriptor lives outside the callback because a local one would close when the
        // callback returns, before the run looks at the file. It stays empty in the other two
        // cases.
        UniqueFd writer;
        const Json result = run_live_processor(archive.database(), "scheduled-task", false,
                                               [&](const std::string& message, int, int) {
                                                   // This message comes after the listing and before
                                                   // the file is checked again, which is the moment the
                                                   // test needs. Other progress messages are ignored.
                                                   if (message != "Processing: B.pdf") return;
                                                   if (std::string(c.what) == "opened") {
                                                       // Nothing is written and O_TRUNC is absent, so the
                                                       // contents stay as listed and the open descriptor is
                                                       // what gives the writer away.
                                                       writer.reset(::open(bundle.c_str(), O_WRONLY | O_CLOEXEC));
                                                   } else if (std::string(c.what) == "appended") {
                                                       // The temporary stream is closed again at the end of
                                                       // this statement, so the run meets a changed file
                                                       // without an open writer.
                                                       std::ofstream(bundle, std::ios::app) << "\n% more\n";
                                                       expected += "\n% more\n";
                                                   } else {
                                                       // The same bytes are written again, so a comparison
                                                       // of contents could not reveal the replacement; it
                                                       // still has to count as a change.
                                                       write_file_atomic(bundle, expected);
                                                   }
                                               });
        EXPECT_TRUE(has_event(result, std::string("Not ready, left in scanned for the next run: B.pdf - ") + c.reason))
            << result["events"].dump(1);
        EXPECT_EQ(result["failed"], 0);
        EXPECT_EQ(result["completed"], 0);
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_EQ(slurp(bundle), expected);
        EXPECT_FALSE(path_exists(archive.recovery() / "live_processing"));
        // The Bundle is still in the scanned folder, yet a finished run lists nothing as pending:
        // a waiting Bundle is left for the next run's own listing.
        EXPECT_EQ(Json::parse(slurp(archive.progress_path()))["pending"], Json::array());
    }
}

// A file that is no PDF at all is no scan in progress: it fails as before.
TEST_F(LiveRunSafety, FileWithoutPdfHeaderFails) {
    LiveArchive archive;
    archive.add_bundle_bytes("Notes.pdf", "just some text");
    const Json result = run_live_processor(archive.database());
    // The refusal counts as failed, whereas a cut-off PDF adds to neither failed nor completed.
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- Bundles refused before the AI is paid --------------------------------------------------

TEST_F(LiveRunSafety, BundleWithoutPagesGoesToAttentionWithoutTheAi) {
    LiveArchive archive;
    const fs::path bundle = archive.scanned() / "Empty.pdf";
    test::make_numbered_pdf(bundle, 0);
    test::make_ready(bundle);
    // This confirms that the file can be opened and counted, so the rest tests an empty PDF and
    // not an unreadable one.
    ASSERT_EQ(pdf_page_count(bundle), 0);
    const std::string original = slurp(bundle);
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(server.request_count(), 0u);
    // Moving the Bundle to Attention is a finished result, so it counts as completed and not as
    // failed. It also adds one to attention_sets although no Set was ever read from it.
    EXPECT_EQ(result["completed"], 1);
    EXPECT_EQ(result["attention_sets"], 1);
    EXPECT_EQ(result["bundles"][0]["bundle_attention"]["reason"], "The Bundle has no pages.");
    EXPECT_EQ(slurp(archive.attention() / "Empty.pdf"), original);
    EXPECT_FALSE(path_exists(bundle));
    EXPECT_EQ(count_rows(archive.database(), "ai_usage"), 0);
}

TEST_F(LiveRunSafety, NameTooLongForTheWorkNamesIsRefusedEveryRunBeforeTheAi) {
    LiveArchive archive;
    const std::string name = std::string(220, 'n') + ".pdf";  // fits a folder, not ".<name>.<hex>.tmp"
    const fs::path bundle = archive.add_bundle(name, 1);
    const std::string longest_fit = std::string(190, 'k') + ".pdf";
    // A name of 194 bytes still has to fit, here with 100 as the second argument, so the refusal
    // below does not extend to long names that can be filed.
    EXPECT_LE(longest_work_name_bytes(longest_fit, 100), MAX_FILE_NAME_BYTES);
    // A refused Bundle stays in the scanned folder, so the next run meets it again and has to give
    // the same answer, still without a request to the AI.
    for (int run = 0; run < 2; ++run) {
        const Json result = run_live_processor(archive.database());
        EXPECT_EQ(result["failed"], 1);
        const std::string error = result["bundles"][0]["error"];
        EXPECT_TRUE(error.starts_with("The Bundle's name is too long for the names its filing needs; shorten it to at most "))
            << error;
        EXPECT_TRUE(path_exists(bundle));
    }
    EXPECT_EQ(server.request_count(), 0u);
    // The limit it names is one that fits.
    const std::string error = Json(run_live_processor(archive.database()))["bundles"][0]["error"];
    // "at most " is 8 characters long, so adding 8 to its position lands on the first digit, and
    // stoi stops at whatever follows the number.
    const int allowed = std::stoi(error.substr(error.find("at most ") + 8));
    // ".pdf" takes 4 bytes, so allowed - 4 letters make a name of exactly the allowed length, and
    // allowed - 3 letters make one byte more. With 200 as an example, 196 + 4 = 200 has to fit and
    // 197 + 4 = 201 must not, which pins the limit from both sides.
    EXPECT_LE(longest_work_name_bytes(std::string(static_cast<std::size_t>(allowed) - 4, 'n') + ".pdf", 1),
              MAX_FILE_NAME_BYTES);
    EXPECT_GT(longest_work_name_bytes(std::string(static_cast<std::size_t>(allowed) - 3, 'n') + ".pdf", 1),
              MAX_FILE_NAME_BYTES);
}

TEST_F(LiveRunSafety, MissingArchiveShareIsNotCreatedLocally) {
    LiveArchive archive;
    const fs::path share = archive.root().parent_path() / "unmounted-share";
    // The four paths move together, so the run has no existing folder of the old archive to fall
    // back on. The parent of the share does exist, which means that creating the folder would
    // succeed if the run tried it.
    archive.set({{"archive_root", share.string()},
                 {"scanned_path", (share / "scanned").string()},
                 {"log_path", (share / "sorter.log").string()},
                 {"progress_path", (share / "progress.json").string()}});
    try {
        run_live_processor(archive.database());
        ADD_FAILURE() << "the run went ahead";
    } catch (const RuntimeFailure& error) {
        EXPECT_EQ(std::string(error.what()), "The archive folder is unavailable: " + share.string());
    }
    // The message alone would not prove this: folders could have been made before the run gave up.
    EXPECT_FALSE(path_exists(share));
}

// ---- Destinations and AI replies -------------------------------------------------------------

TEST_F(LiveRunSafety, CustomerFolderLinkedOutsideTheArchiveIsNotFiledInto) {
    LiveArchive archive;
    test::TempDir outside;
    // The link carries the customer's name from the reply, so the path the Set would be filed
    // under looks ordinary and leaves the archive only once the link is followed.
    fs::create_directory_symlink(outside.path(), archive.sorted() / "Acme");
    archive.add_bundle("L.pdf", 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["filed_sets"], 0);
    EXPECT_EQ(result["attention_sets"], 1);
    EXPECT_EQ(result["bundles"][0]["sets"][0]["reason"], "Destination is outside the archive folder");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // The refused Set is not lost: its page goes to Attention under a name made from the Bundle's.
    EXPECT_TRUE(fs::is_regular_file(archive.attention() / "L__bundle1.pdf"));
}

TEST_F(LiveRunSafety, CaseVariantsOfOneNewCustomerShareOneFolder) {
    LiveArchive archive;
    archive.add_bundle("V.pdf", 2);
    server.push_anthropic_text(
        bundle_answer({answer_set(1, 1, "ACME Ltd", "1", "1"), answer_set(2, 2, "Acme Ltd", "2", "2")}));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["filed_sets"], 2);
    std::vector<std::string> customers;
    // The full listing is compared, so a second folder in the other spelling would be noticed. The
    // spelling of the first Set names the folder, and the second Set is filed below it.
    for (const auto& entry : fs::directory_iterator(archive.sorted())) customers.push_back(entry.path().filename());
    EXPECT_EQ(customers, std::vector<std::string>{"ACME Ltd"});
    EXPECT_TRUE(fs::is_regular_file(archive.sorted() / "ACME Ltd" / "2026" / "August" / "Job2_Invoice2.pdf"));
}

// The reply came and is paid for, but it is no answer: the Bundle fails with a plain
// message (not the JSON library's), and the call's cost is recorded.
TEST_F(LiveRunSafety, UnusableReplyIsRecordedAsPaid) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("U.pdf", 1);
    // The two numbers are the usage the server reports with this reply; they have to come back
    // unchanged from the ai_usage row below.
    server.push_anthropic_text("I am sorry, I cannot read these pages.", 1500, 12);
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(result["bundles"][0]["error"], "The AI answer is not valid JSON");
    const auto usage = archive.database().run([](Connection& connection) {
        return connection.query_one("SELECT result, input_units, output_units FROM ai_usage");
    });
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->text("result"), "failed");
    EXPECT_EQ(usage->integer("input_units"), 1500);
    EXPECT_EQ(usage->integer("output_units"), 12);
    // A failed Bundle stays in the scanned folder even though its call has been paid for.
    EXPECT_TRUE(path_exists(bundle));
}

// ---- sorter.log ---------------------------------------------------------------------------

// The log becomes unwritable while the Bundle is filed: the filing stands and is recorded
// everywhere else, and the result says what the log is missing.
TEST_F(LiveRunSafety, LogFailureAfterTheFilingKeepsTheRecords) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("A.pdf", 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    const Json result = run_live_processor(archive.database(), "scheduled-task", false,
                                           [&](const std::string& message, int, int) {
                                               // By this message the log already exists, because
                                               // the run has written its first line. The file
                                               // therefore has to be removed before a folder can
                                               // take its name, and opening the log for writing
                                               // fails from then on.
                                               if (message != "Processing: A.pdf") return;
                                               fs::remove(archive.log_path());
                                               fs::create_directories(archive.log_path());  // a folder in its place
                                           });
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["filed_sets"], 1);
    ASSERT_EQ(result["record_failures"].size(), 1u);
    EXPECT_TRUE(result["record_failures"][0].get<std::string>().starts_with("sorter.log could not be written: "));
    const fs::path filed = archive.sorted() / "Acme" / "2026" / "August" / "Job1_Invoice1.pdf";
    // The event list is kept apart from the log file, so the result still tells where the Set
    // went.
    EXPECT_TRUE(has_event(result, "Set 1: Filed - " + filed.string()));
    EXPECT_TRUE(fs::is_regular_file(filed));
    EXPECT_FALSE(path_exists(bundle));
    EXPECT_EQ(count_rows(archive.database(), "archive_documents"), 1);
    const Json progress = Json::parse(slurp(archive.progress_path()));
    EXPECT_EQ(progress["processed"], Json::array({"A.pdf"}));
    EXPECT_EQ(progress["pending"], Json::array());
    const auto audit = archive.database().run([](Connection& connection) {
        return connection.query_one("SELECT result, details_json FROM audit_events WHERE action = 'Run Ravlo Processor'");
    });
    ASSERT_TRUE(audit.has_value());
    EXPECT_EQ(audit->text("result"), "success");
    // The audit entry reports success and carries the same list of failures as the result, so the
    // gap in the log can be traced from the database as well.
    EXPECT_EQ(Json::parse(audit->text("details_json"))["record_failures"], result["record_failures"]);
    // A lock file left behind by the failed log write would outlast the run.
    EXPECT_FALSE(path_exists(archive.root() / ".ravlo-operation.lock"));
}

// The first line of a run still stops it: nothing has been done yet.
TEST_F(LiveRunSafety, LogFailureBeforeTheWorkStopsTheRun) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("A.pdf", 1);
    // A folder stands in the log's place from the beginning, so the very first write fails.
    fs::create_directories(archive.log_path());
    EXPECT_THROW(run_live_processor(archive.database()), std::exception);
    EXPECT_TRUE(path_exists(bundle));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(SorterLog, ALinePartlyWrittenEarlierIsEndedFirst) {
    test::TempDir folder;
    const fs::path log = folder.path() / "sorter.log";
    // The text has no line break at its end, as after a write that stopped midway. Appending
    // directly would join the new line to "Fil" and give two lines in all instead of three.
    std::ofstream(log, std::ios::binary) << "2026-08-14 01:00:03,125  INFO      Set 1: Fil";
    write_log(log, "Ravlo production run started - 0 waiting Bundle(s)");
    write_log(log, "next");
    const auto lines = split_lines(slurp(log));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2026-08-14 01:00:03,125  INFO      Set 1: Fil");
    EXPECT_EQ(lines[1].substr(35), "Ravlo production run started - 0 waiting Bundle(s)");
    EXPECT_EQ(lines[2].substr(35), "next");
    EXPECT_TRUE(slurp(log).ends_with("next\n"));
}

// A write that the file system cuts short (here a file size limit, as on a full disk)
// leaves no part of the line behind.
TEST(SorterLog, AShortWriteLeavesNoPartialLine) {
    test::TempDir folder;
    const fs::path log = folder.path() / "sorter.log";
    write_log(log, "first");
    const std::string before = slurp(log);
    // The size limit is set in a child process because it applies to the whole process, and a
    // lowered hard limit cannot normally be raised again; the tests that follow would run under
    // it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored above so that exceeding the limit makes the write fail instead of
        // ending the child. The time and level columns alone take 35 bytes, so no new line fits
        // into the 20 that are left.
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(before.size() + 20);
        // The exit code carries the outcome to the parent: 3 when the limit could not be set, 1
        // when write_log reported nothing, 0 when it threw. _exit leaves without running the test
        // program's own cleanup a second time.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
        try {
            write_log(log, "a line far longer than the twenty bytes the file may still grow by");
        } catch (const RuntimeFailure&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the short write was not reported";
    // The bytes that did fit below the limit must be gone too, so the file is compared as a whole.
    EXPECT_EQ(slurp(log), before);
}

// A line break or other control character in a name cannot start a line of its own.
TEST(SorterLog, ControlCharactersAreWrittenEscaped) {
    const std::string forged = "B.pdf\n2026-08-14 01:00:03,125  INFO      Set 1: Filed - /x/y.pdf";
    const std::string line = log_line("Processing: " + forged + "\r\t\x1b\x7f" + "\xc2\x85" + "\xe2\x80\xa8" + "é");
    EXPECT_EQ(line.substr(35), "Processing: B.pdf\\n2026-08-14 01:00:03,125  INFO      Set 1: Filed - /x/y.pdf"
                               "\\r\\t\\x1b\\x7f\\x85\\u2028é");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(LiveRunSafety, BundleNameWithALineBreakCannotForgeLogLines) {
    LiveArchive archive;
    const std::string name = "Evil\n2026-08-14 01:00:03,125  INFO      Set 1: Filed - forged.pdf";
    archive.add_bundle(name, 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["filed_sets"], 1);
    for (const auto& line : split_lines(slurp(archive.log_path()))) {
        // Both searches must agree: a line that mentions the forged name has to contain the
        // escaped break in front of it too. A forged line standing by itself would have the first
        // without the second, and since it also begins with "20", the next check alone would miss
        // it.
        EXPECT_EQ(line.find("forged.pdf") != std::string::npos, line.find("\\n2026-08-14") != std::string::npos)
            << line;
        EXPECT_EQ(line.substr(0, 2), "20") << line;
    }
}

}  // namespace
}  // namespace ravlo
