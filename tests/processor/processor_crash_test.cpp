// The real ravlo-processor against files still being written and against kill -9.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fixtures/fake_ai_server.h"
#include "fixtures/growing_pdf.h"
#include "fixtures/kill_sweep.h"
#include "fixtures/live_archive.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/process.h"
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

// Runs the processor until it ends by itself, with TMPDIR set to the given folder so that a test
// can look for leftovers there afterwards. Exit codes 0 and 1 both pass, because a run with
// failures also prints its JSON result. The check is an EXPECT, so parsing goes ahead even when it
// fails, and the child's error text is then in the test output.
Json run_to_end(const LiveArchive& archive, const fs::path& temp) {
    ProcessRequest request;
    request.argv = {test::processor_program().string(), "--database", archive.database().path().string()};
    request.environment = {{"RAVLO_DATA_DIR", archive.data_dir().string()}, {"TMPDIR", temp.string()}};
    request.timeout = std::chrono::seconds(120);
    const ProcessResult result = run_process(request);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.stderr_text;
    return Json::parse(result.stdout_text);
}

// Compares the start of the event, so a caller can leave out the reason that follows the file
// name, or include as much of it as matters.
bool has_event_starting(const Json& result, const std::string& start) {
    for (const auto& event : result["events"])
        if (event.get<std::string>().starts_with(start)) return true;
    return false;
}

// The server is declared before the environment because the environment is built from it. Members
// are destroyed in reverse order, so the environment goes first. The temporary folder is shared by
// all runs of one test, while each test makes its own archive.
class ProcessorCrash : public ::testing::Test {
protected:
    FakeAiServer server;
    ScopedAiEnvironment environment{server};
    test::TempDir temp;
};

// Shape 1: a complete 3-page scan that its writer keeps open, to append pages 4-6 later
// as an incremental update. Nothing is filed or deleted until the writer is done.
TEST_F(ProcessorCrash, ScanKeptOpenByItsWriterIsLeftUntilItIsComplete) {
    LiveArchive archive;
    const auto pdf = test::pdf_with_incremental_update(3, 3);
    const fs::path bundle = archive.scanned() / "Scan.pdf";
    std::ofstream(bundle, std::ios::binary) << pdf.base;
    {
        // The descriptor stays open during the whole first run and closes at the end of this
        // block. O_APPEND makes the later write land after the base pages without truncating them.
        UniqueFd writer(::open(bundle.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(writer.open());
        test::make_ready(bundle);
        const Json first = run_to_end(archive, temp.path());
        EXPECT_TRUE(has_event_starting(first, "Not ready, left in scanned for the next run: Scan.pdf - "))
            << first["events"].dump(1);
        // No answer has been queued yet: the Bundle must be turned away before the AI is asked.
        EXPECT_EQ(server.request_count(), 0u);
        EXPECT_EQ(slurp(bundle), pdf.base);
        // The update goes through the descriptor that was open during the run. A short write fails
        // here, so the second run never starts on a half-written update.
        ASSERT_EQ(::write(writer.get(), pdf.update.data(), pdf.update.size()), static_cast<ssize_t>(pdf.update.size()));
    }
    test::make_ready(bundle);
    server.push_anthropic_text(bundle_answer({answer_set(1, 3, "Acme", "1", "1"), answer_set(4, 6, "Acme", "2", "2")}));
    const Json second = run_to_end(archive, temp.path());
    EXPECT_EQ(second["filed_sets"], 2) << second.dump(1);
    // No date is passed to answer_set here, and its default is what leads to the 2026/August
    // folder.
    const fs::path month = archive.sorted() / "Acme" / "2026" / "August";
    EXPECT_EQ(test::page_numbers(month / "Job1_Invoice1.pdf"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(test::page_numbers(month / "Job2_Invoice2.pdf"), (std::vector<int>{4, 5, 6}));
    EXPECT_FALSE(path_exists(bundle));
}

// Shape 2: a scan whose page tree comes last, cut at 60 %: not sent to Attention as an
// empty Bundle, not deleted; filed once the rest has arrived.
TEST_F(ProcessorCrash, ScanCutBeforeItsPageTreeIsLeftUntilItIsComplete) {
    LiveArchive archive;
    const std::string complete = test::pdf_with_page_tree_last(3);
    const fs::path bundle = archive.scanned() / "Tree.pdf";
    // Multiplying before dividing keeps the integer arithmetic close to 60 %: 1001 bytes give 6006
    // / 10 = 600.
    const std::string partial = complete.substr(0, complete.size() * 6 / 10);
    std::ofstream(bundle, std::ios::binary) << partial;
    test::make_ready(bundle);
    const Json first = run_to_end(archive, temp.path());
    EXPECT_TRUE(has_event_starting(first, "Not ready, left in scanned for the next run: Tree.pdf - Incomplete or damaged PDF"))
        << first["events"].dump(1);
    EXPECT_EQ(first["attention_sets"], 0);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(slurp(bundle), partial);
    EXPECT_TRUE(fs::is_empty(archive.attention()));

    // Appending from partial.size() onwards makes the file equal to the complete PDF, with no byte
    // missing or repeated.
    std::ofstream(bundle, std::ios::binary | std::ios::app) << complete.substr(partial.size());
    test::make_ready(bundle);
    server.push_anthropic_text(bundle_answer({answer_set(1, 3, "Acme", "3", "3")}));
    const Json second = run_to_end(archive, temp.path());
    EXPECT_EQ(second["filed_sets"], 1) << second.dump(1);
    EXPECT_EQ(test::page_numbers(archive.sorted() / "Acme" / "2026" / "August" / "Job3_Invoice3.pdf"),
              (std::vector<int>{1, 2, 3}));
}

// kill -9 the moment the first Set is in place, while the second is being copied. The next
// run removes the first copy, files both Sets once (the AI reads Set 1's invoice number
// differently this time), and leaves no temporary, record, work folder or lock.
TEST_F(ProcessorCrash, KillBetweenTwoSetCopiesIsRepairedByTheNextRun) {
    const fs::path month_of = fs::path("Acme") / "2026" / "August";
    bool between = false;
    // Whether the kill lands between the two copies depends on timing, so up to eight attempts are
    // made, each with a new archive. The loop ends after the first attempt that hits the gap.
    for (int attempt = 0; attempt < 8 && !between; ++attempt) {
        LiveArchive archive;
        const fs::path bundle = archive.scanned() / "B.pdf";
        test::make_numbered_pdf(bundle, 40);
        test::make_ready(bundle);
        const std::string original = sha256_file(bundle);
        const fs::path month = archive.sorted() / month_of;
        // The folder must exist before the run, because inotify can watch only a path that is
        // already there.
        fs::create_directories(month);
        // Set 2 has 39 of the 40 pages, so copying it leaves more time for the kill than a
        // one-page Set would. The server outlives the attempts, so each one queues its own answer.
        server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1"), answer_set(2, 40, "Acme", "2", "2")}));

        UniqueFd watch(::inotify_init1(IN_CLOEXEC));
        ASSERT_TRUE(watch.open());
        // The watch is in place before the fork, so the rename can't be missed. IN_MOVED_TO
        // reports a file renamed into the folder, not the creation of a file there.
        ASSERT_GE(::inotify_add_watch(watch.get(), month.c_str(), IN_MOVED_TO), 0);
        const pid_t child = ::fork();
        // The child changes its own copy of the environment, so the test process keeps its
        // settings. If execl fails, no rename follows, and the test fails on placed once poll has
        // timed out.
        if (child == 0) {
            ::setenv("RAVLO_DATA_DIR", archive.data_dir().c_str(), 1);
            ::setenv("TMPDIR", temp.path().c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string program = test::processor_program().string();
            const std::string database = archive.database().path().string();
            ::execl(program.c_str(), program.c_str(), "--database", database.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The first rename into the month folder is Set 1 arriving: kill at once.
        char events[4096];
        bool placed = false;
        while (!placed) {
            pollfd ready{watch.get(), POLLIN, 0};
            // The 60 seconds apply to each wait, not to the whole run. Breaking out still leads to
            // the kill and waitpid below, so no child is left running.
            if (::poll(&ready, 1, 60000) != 1) break;  // the run never got that far
            const ssize_t n = ::read(watch.get(), events, sizeof events);
            if (n <= 0) break;
            // One read can return several events of different lengths. The 17-character name
            // Job1_Invoice1.pdf plus its NUL is padded to 32 bytes, so with the 16-byte header the
            // next event starts 48 bytes later.
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
                if (event->len > 0 && std::string(event->name) == "Job1_Invoice1.pdf") placed = true;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        ::kill(child, SIGKILL);
        // Waiting for the child before looking at the disk matters: after waitpid it can't change
        // another file.
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(placed);
        // All four must hold: the run died by signal and did not finish first, Set 1 is in place,
        // Set 2 is not, and the source Bundle still has its original bytes.
        between = WIFSIGNALED(status) && path_exists(month / "Job1_Invoice1.pdf") &&
                  !path_exists(month / "Job2_Invoice2.pdf") && sha256_file(bundle) == original;
        if (!between) continue;  // the kill came later than wanted: try again

        // With invoice number 1B the repaired Set 1 gets a new file name. The old
        // Job1_Invoice1.pdf would therefore stay as a second copy unless the run removes it.
        server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1B", "1"), answer_set(2, 40, "Acme", "2", "2")}));
        const Json result = run_to_end(archive, temp.path());
        EXPECT_EQ(result["status"], "complete") << result.dump(1);
        EXPECT_EQ(result["filed_sets"], 2);
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(archive.sorted()))
            if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), archive.sorted()).string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Acme/2026/August/Job1_Invoice1B.pdf", "Acme/2026/August/Job2_Invoice2.pdf"}));
        EXPECT_EQ(test::page_numbers(month / "Job1_Invoice1B.pdf"), (std::vector<int>{1}));
        EXPECT_EQ(test::page_numbers(month / "Job2_Invoice2.pdf").size(), 39u);
        EXPECT_TRUE(fs::is_empty(archive.attention()));
        EXPECT_FALSE(path_exists(bundle));
        for (const auto& [path, sha] : archive.snapshot()) {
            const std::string name = fs::path(path).filename().string();
            EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".ravlo-filing.json") ||
                         name == ".ravlo-operation.lock")
                << path;
        }
        // The killed run used this folder too, so the next run must also have removed what that
        // one left.
        EXPECT_TRUE(fs::is_empty(temp.path()));
    }
    // Without this check the test would pass when all eight attempts missed the gap and the repair
    // was never tried.
    EXPECT_TRUE(between) << "the kill never landed between the two Set copies";
}

// A short version of the sweep benchmark (bench_kill_sweep runs 200 rounds).
TEST(ProcessorKillSweep, RandomKillsLoseAndDoubleNothing) {
    test::KillSweepOptions options;
    options.rounds = 12;
    options.seed = 20261226;
    const auto report = test::run_kill_sweep(options);
    EXPECT_EQ(report.rounds, 12);
    // If every run ended before its kill, the sweep would have tested nothing.
    EXPECT_GT(report.killed, 0);
    for (const auto& failure : report.failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace ravlo
