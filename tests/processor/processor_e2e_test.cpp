// The ravlo-processor program, run as a child process against a real archive, database
// and the fake AI provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/archive/manual_set_marker.h"
#include "support/files.h"
#include "support/json_text.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/live_archive.h"
#include "fixtures/temp_dir.h"
#include "support/pdf.h"
#include "support/process.h"
#include "support/text.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::answer_set;
using test::bundle_answer;
using test::FakeAiServer;
using test::LiveArchive;
using test::ScopedAiEnvironment;
using test::slurp;
using test::TempDir;

// The program under test, from the build folder this suite was built in.
fs::path processor_binary() {
    return fs::path(RAVLO_TEST_BIN_DIR) / "src" / "processor" / "ravlo-processor";
}

// Holds the output as raw text, so tests can check for exact formatting or for no output at all
// before they parse it.
struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Passes the arguments on after the program path and checks nothing itself, since callers expect
// exit codes 0, 1 and 2.
Outcome run_processor(const std::vector<std::string>& arguments, const fs::path& data_dir,
                      const fs::path& working_directory = {}) {
    ProcessRequest request;
    request.working_directory = working_directory.string();
    request.argv = {processor_binary().string()};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = {{"RAVLO_DATA_DIR", data_dir.string()}};
    request.timeout = std::chrono::seconds(120);
    const ProcessResult result = run_process(request);
    return {result.exit_code, result.stdout_text, result.stderr_text};
}

// Gives each audit row as "category|action|result", oldest first, so back() is the outcome of the
// latest run.
std::vector<std::string> audit_results(const Database& database) {
    return database.run([](Connection& connection) {
        std::vector<std::string> rows;
        for (const auto& row : connection.query("SELECT category, action, result FROM audit_events ORDER BY id"))
            rows.push_back(row.text("category") + "|" + row.text("action") + "|" + row.text("result"));
        return rows;
    });
}

// The environment is built from the server, so the server must stay declared first.
class ProcessorProgram : public ::testing::Test {
protected:
    FakeAiServer server;
    ScopedAiEnvironment environment{server};
};

// One run meets each outcome: A has two Sets filed and one sent to Attention, B goes to Attention
// whole, C is a duplicate, D has low confidence and E is too fresh to touch.
TEST_F(ProcessorProgram, NightlyRunFilesRoutesAndReports) {
    LiveArchive archive;
    const fs::path a = archive.add_bundle("A.pdf", 6);
    const fs::path b = archive.add_bundle("B.pdf", 4);
    const fs::path c = archive.add_bundle("C.pdf", 2);
    const fs::path d = archive.add_bundle("D.pdf", 1);
    const fs::path fresh = archive.add_bundle("E.pdf", 1, test::STILL_BEING_WRITTEN);
    std::ofstream(manual_set_marker(d)) << "{}";
    // C's one Set is already archived byte for byte.
    const fs::path archived = archive.sorted() / "Gamma" / "2026" / "August" / "Job7_Invoice7.pdf";
    fs::create_directories(archived.parent_path());
    // The duplicate is recognised only if this file has the bytes the run itself would produce for
    // C. It is therefore cut with the same page extraction and put where customer Gamma, job 7 and
    // invoice 7 lead.
    write_file_exclusive(archived, pdf_extract_pages(c, {1, 2}));
    // The hashes are taken now because the run moves the originals away. E is left out, as it must
    // stay where it is.
    std::map<std::string, std::string> originals;
    for (const auto& path : {a, b, c, d}) originals[path.filename().string()] = sha256_file(path);

    test::LiveJson no_invoice = answer_set(3, 4, "Acme Ltd", "", "0043");
    // The server's replies are queued in the order in which the Bundles are processed, A to D.
    // Moving a push would give a Bundle the answer meant for another one.
    server.push_anthropic_text(bundle_answer({answer_set(1, 2, "Acme Ltd", "INV-1", "0042"), no_invoice,
                                              answer_set(5, 6, "Beta", "INV-3", "0044", "2026-02-01")}));
    // B has four pages, but these Sets cover 1-2 and 4, so page 3 belongs to none. The whole
    // Bundle goes to Attention, although its first Set has every field.
    server.push_anthropic_text(bundle_answer({answer_set(1, 2, "Acme Ltd", "INV-4", "1"), answer_set(4, 4, "X", "5", "5")}));
    server.push_anthropic_text(bundle_answer({answer_set(1, 2, "Gamma", "7", "7")}));
    // The refusal comes just before D's answer, so D needs two requests. That makes five requests
    // for four Bundles.
    server.push_anthropic_error(429, "rate limited");
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Delta", "8", "8", "14/08/2026", 0.5)}));

    const Outcome outcome = run_processor({"--database", archive.database().path().string()}, archive.data_dir());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err << outcome.out;
    const Json result = Json::parse(outcome.out);
    // Formatting the parsed result again must give the same text, which shows that standard output
    // holds the JSON, one newline and nothing else.
    EXPECT_EQ(outcome.out, json_text(result, JsonStyle::Indented) + "\n");
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["total"], 4);
    EXPECT_EQ(result["completed"], 4);
    // The Sets from A, C and D and the whole of B give six outcomes: 2 filed, 3 in Attention and 1
    // duplicate. The duplicate is not counted as filed.
    EXPECT_EQ(result["filed_sets"], 2);
    EXPECT_EQ(result["attention_sets"], 3);  // A's Set 2, B whole, D's low confidence
    EXPECT_EQ(result["duplicates"], 1);
    EXPECT_EQ(server.request_count(), 5u);

    const std::string operation = result["operation_id"];
    // The originals are kept in a recovery folder named after this run's operation id, and must
    // have the same bytes as before.
    const fs::path recovery = archive.recovery() / "live_processing" / operation;
    for (const auto& [name, sha] : originals) {
        EXPECT_FALSE(path_exists(archive.scanned() / name)) << name;
        EXPECT_EQ(sha256_file(recovery / name), sha) << name;
    }
    EXPECT_TRUE(path_exists(fresh));
    EXPECT_FALSE(path_exists(manual_set_marker(d)));
    EXPECT_EQ(slurp(archive.sorted() / "Acme Ltd" / "2026" / "August" / "Job0042_InvoiceINV-1.pdf"),
              pdf_extract_pages(recovery / "A.pdf", {1, 2}));
    EXPECT_EQ(slurp(archive.sorted() / "Beta" / "2026" / "February" / "Job0044_InvoiceINV-3.pdf"),
              pdf_extract_pages(recovery / "A.pdf", {5, 6}));
    // The number in the name is the Set's place in its Bundle, so A's second Set becomes
    // A__bundle2.pdf. A Bundle moved whole, like B, keeps its name and bytes.
    EXPECT_EQ(slurp(archive.attention() / "A__bundle2.pdf"), pdf_extract_pages(recovery / "A.pdf", {3, 4}));
    EXPECT_EQ(sha256_file(archive.attention() / "B.pdf"), originals["B.pdf"]);
    EXPECT_EQ(slurp(archive.attention() / "D__bundle1.pdf"), pdf_extract_pages(recovery / "D.pdf", {1}));
    // The indexes follow the processing order: 3 is D and 1 is B. D's single confidence of 0.5
    // marks all four fields, and the reason names each one.
    EXPECT_EQ(result["bundles"][3]["sets"][0]["reason"], "low confidence Customer Name, low confidence Invoice Date, "
                                                         "low confidence Invoice Number, low confidence Job Number");
    EXPECT_EQ(result["bundles"][1]["bundle_attention"]["reason"],
              "AI Set boundaries do not safely cover the Bundle in page order.");

    const auto lines = split_lines(slurp(archive.log_path()));
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        // A log line has 19 characters before the comma, three after it and then a 12-character
        // level field, so the message starts at 19 + 1 + 3 + 12 = 35.
        EXPECT_EQ(line.substr(19, 1), ",");
        EXPECT_EQ(line.substr(23, 12), "  INFO      ");
        messages.push_back(line.substr(35));
    }
    const std::vector<std::string> expected_start = {
        "Ravlo production run started - 4 waiting Bundle(s)",
        "Not ready, left in scanned for the next run: E.pdf - Still being scanned",
        "Processing: A.pdf",
        "Reading A.pdf",
        "Built no-write proposal for A.pdf",
    };
    // This must be an ASSERT, because the next line takes five messages from the start and would
    // read past the end of a shorter list.
    ASSERT_GE(messages.size(), expected_start.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5), expected_start);
    // Finds a whole message anywhere in the log, so these checks do not depend on the order of the
    // lines.
    auto has = [&](const std::string& text) { return std::find(messages.begin(), messages.end(), text) != messages.end(); };
    EXPECT_TRUE(has("Set 2: Attention - missing invoice_number"));
    EXPECT_TRUE(has("Bundle moved to Attention: B.pdf - AI Set boundaries do not safely cover the Bundle in page order."));
    EXPECT_TRUE(has("Set 1: identical archived PDF already exists"));
    EXPECT_TRUE(has("AI is busy; retry 1 of 2 in 0 seconds"));
    EXPECT_EQ(messages.back(), "Ravlo run complete: 4 Bundle(s), 2 Set(s) filed, 3 Attention");
    std::vector<std::string> events;
    for (const auto& event : result["events"]) events.push_back(event);
    // The result must carry the same messages as the log, in the same order.
    EXPECT_EQ(events, messages);

    const Json progress = Json::parse(slurp(archive.progress_path()));
    EXPECT_EQ(progress["processed"], Json::array({"A.pdf", "B.pdf", "C.pdf", "D.pdf"}));
    EXPECT_EQ(progress["pending"], Json::array());
    EXPECT_TRUE(progress["stopped_at"].is_null());
    // Of the Attention cases, just B, moved as a whole, gets an audit row of its own. The single
    // Sets from A and D do not.
    EXPECT_EQ(audit_results(archive.database()),
              (std::vector<std::string>{"attention|Route Unsafe Bundle to Attention|success",
                                        "production|Run Ravlo Processor|success"}));
    const auto usage = archive.database().run([](Connection& connection) {
        return connection.query_one("SELECT COUNT(*) AS n FROM ai_usage")->integer("n");
    });
    // Five requests were made, but the one refused with 429 leaves no usage row.
    EXPECT_EQ(usage, 4);
}

// These runs share one archive, so each step must clear away what would disturb the next. Changing
// their order changes what a run finds.
TEST_F(ProcessorProgram, ExitCodesAndCommandLine) {
    LiveArchive archive;
    const std::string db = archive.database().path().string();

    // A failing Bundle: exit 1, the failure in progress.json.
    std::ofstream(archive.scanned() / "Broken.pdf") << "this is not a PDF";
    // Set five minutes back, the file no longer counts as still being scanned. The run then takes
    // it up and fails on its content.
    fs::last_write_time(archive.scanned() / "Broken.pdf", fs::file_time_type::clock::now() - std::chrono::minutes(5));
    // This run passes the path as --database=PATH, while the others pass it as a separate
    // argument.
    Outcome failed = run_processor({"--database=" + db}, archive.data_dir());
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_EQ(Json::parse(failed.out)["status"], "completed_with_failures");
    EXPECT_EQ(Json::parse(slurp(archive.progress_path()))["failed"][0]["file"], "Broken.pdf");
    EXPECT_EQ(audit_results(archive.database()).back(), "production|Run Ravlo Processor|completed_with_failures");
    fs::remove(archive.scanned() / "Broken.pdf");

    // Skipped: exit 1.
    std::ofstream(archive.root() / ".ravlo-skip-next").close();
    Outcome skipped = run_processor({"--database", db}, archive.data_dir());
    EXPECT_EQ(skipped.exit_code, 1);
    // The test never deletes the skip marker, yet the next run is not skipped, so a marker counts
    // for one run.
    EXPECT_EQ(Json::parse(skipped.out)["status"], "skipped");

    // A stop marker found after the first Bundle: stopped, exit 0, the rest left waiting.
    archive.add_bundle("S1.pdf", 1);
    archive.add_bundle("S2.pdf", 1);
    // One answer is queued for two Bundles, as S2 must not reach the AI.
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    std::ofstream(archive.root() / ".ravlo-stop-after-current").close();
    Outcome stopped = run_processor({"--database", db}, archive.data_dir());
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(Json::parse(stopped.out)["status"], "stopped");
    EXPECT_TRUE(path_exists(archive.scanned() / "S2.pdf"));
    // With S2 gone, the later runs have no waiting Bundle and need no AI answer.
    fs::remove(archive.scanned() / "S2.pdf");

    // Not live: the error on standard error, exit 1; a dry run still runs.
    archive.set({{"cutover_state", "rolled_back"}});
    Outcome refused = run_processor({"--database", db}, archive.data_dir());
    EXPECT_EQ(refused.exit_code, 1);
    // A refused run prints no JSON, so a caller must not parse standard output before checking the
    // exit code.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Ravlo production processing is not active.\n");
    Outcome dry = run_processor({"--dry-run", "--database", db}, archive.data_dir());
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(Json::parse(dry.out)["dry_run"], true);

    // Without --database the configuration's database is used.
    archive.set({{"cutover_state", "live"}});
    // An empty JSON object is enough. Without this file the program refuses to start, as the last
    // test shows.
    std::ofstream(archive.data_dir() / "config.json") << "{}";
    Outcome configured = run_processor({}, archive.data_dir());
    EXPECT_EQ(configured.exit_code, 0) << configured.err;
    EXPECT_EQ(Json::parse(configured.out)["status"], "complete");
    // So is it with an empty --database.
    Outcome empty_path = run_processor({"--database", ""}, archive.data_dir());
    EXPECT_EQ(empty_path.exit_code, 0) << empty_path.err;
    EXPECT_EQ(Json::parse(empty_path.out)["status"], "complete");

    // Unknown option, missing value, help.
    Outcome unknown = run_processor({"--database", db, "--fast"}, archive.data_dir());
    // Exit code 2 stands for a command line or setup the program can't start with, while 1 means
    // that the run was refused, skipped or had failures.
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_TRUE(unknown.err.starts_with("usage: ravlo-processor")) << unknown.err;
    EXPECT_EQ(run_processor({"--database"}, archive.data_dir()).exit_code, 2);
    // An option where the path belongs is refused, and no database file is made of it.
    TempDir cwd;
    // If --dry-run were taken as a relative database path, the file would appear in the working
    // folder. The run therefore gets an empty one that can be checked.
    Outcome option_as_path = run_processor({"--database", "--dry-run"}, archive.data_dir(), cwd.path());
    EXPECT_EQ(option_as_path.exit_code, 2);
    EXPECT_EQ(option_as_path.err, "usage: ravlo-processor [-h] [--database DATABASE] [--dry-run]\n"
                                  "ravlo-processor: error: argument --database: expected one argument\n");
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    Outcome help = run_processor({"-h"}, archive.data_dir());
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Run the guarded Ravlo document processor"), std::string::npos);
}

// The data folder is empty, so there is neither an option nor a config.json to name a database.
// The refusal must leave the folder empty too.
TEST_F(ProcessorProgram, WithoutDatabaseOrConfigurationItRefusesToStart) {
    TempDir data;
    const Outcome outcome = run_processor({}, data.path());
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_TRUE(outcome.err.starts_with("usage: ravlo-processor")) << outcome.err;
    EXPECT_NE(outcome.err.find("Ravlo Host is not configured."), std::string::npos);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(fs::is_empty(data.path()));
}

}  // namespace
}  // namespace ravlo
