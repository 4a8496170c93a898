/*
 * Exercises the live processor, first through its pure helpers (page ranges, Attention reasons,
 * file text) and then through whole runs on a temporary archive. A run test puts Bundles in the
 * Waiting folder, queues one AI answer per expected call on a fake server, calls
 * run_live_processor and then compares the returned Json with the files, the log, progress.json
 * and the database rows. Answers are used in the order they were pushed, so they must be queued in
 * the order the Bundles are processed. The clock, the sleeper and the fault hook are process-wide,
 * so whoever sets one has to reset it. Fault hooks and the progress callback let a test change
 * files or throw at an exact step in the middle of a run.
 */
#include "engine/processing/live_processor.h"
#include "engine/archive/archive_change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "engine/archive/manual_set_marker.h"
#include "engine/archive/operation_lock.h"
#include "support/files.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/live_archive.h"
#include "fixtures/temp_dir.h"
#include "support/json_text.h"
#include "support/pdf.h"
#include "support/text.h"
#include "support/times.h"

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

// ---- Pure checks --------------------------------------------------------------------------

TEST(PageRanges, SafeAndUnsafeBoundaries) {
    // The expected texts are spelled out because they reach the user: the same sentence is later
    // the reason in a Bundle's Attention event. ORDER covers gaps, overlaps, reversed ranges and
    // pages outside the Bundle, EVERY covers ranges that are in order but end too early, and
    // INCOMPLETE covers a page number that is absent or not an integer.
    const char* ORDER = "AI Set boundaries do not safely cover the Bundle in page order.";
    const char* EVERY = "AI Set boundaries do not safely cover every Bundle page.";
    const char* INCOMPLETE = "AI returned an incomplete Set page range.";
    // Each case is judged against a Bundle of 6 pages. The first Set has to start at page 1 and
    // each later one at the previous end plus one: after 1-3 a start of 5 leaves page 4 out and a
    // start of 3 takes page 3 twice, so both give ORDER. Ranges 1-3 alone are in order but leave
    // pages 4 to 6, which gives EVERY. The numbers "6", 6.0 and true are refused rather than
    // converted.
    const struct {
        const char* sets;
        const char* error;  // nullptr: safe
    } cases[] = {
        {R"([{"start_page":1,"end_page":3},{"start_page":4,"end_page":6}])", nullptr},
        {R"([{"start_page":1,"end_page":6}])", nullptr},
        {R"([{"start_page":1,"end_page":3},{"start_page":5,"end_page":6}])", ORDER},
        {R"([{"start_page":1,"end_page":3}])", EVERY},
        {R"([])", EVERY},
        {R"([{"start_page":1,"end_page":"six"}])", INCOMPLETE},
        {R"([{"start_page":1,"end_page":"6"}])", INCOMPLETE},
        {R"([{"start_page":1,"end_page":6.0}])", INCOMPLETE},
        {R"([{"start_page":true,"end_page":6}])", INCOMPLETE},
        {R"([{"start_page":1}])", INCOMPLETE},
        {R"([{"start_page":2,"end_page":6}])", ORDER},
        {R"([{"start_page":1,"end_page":3},{"start_page":3,"end_page":6}])", ORDER},
        {R"([{"start_page":1,"end_page":4},{"start_page":5,"end_page":4}])", ORDER},
        {R"([{"start_page":1,"end_page":7}])", ORDER},
        {R"([{"start_page":0,"end_page":6}])", ORDER},
    };
    for (const auto& c : cases) {
        const Json sets = Json::parse(c.sets);
        // A null error marks a case that must be accepted; the continue keeps it out of the block
        // below, where returning normally counts as a failure.
        if (!c.error) {
            EXPECT_NO_THROW(page_ranges(sets, 6)) << c.sets;
            continue;
        }
        // ADD_FAILURE records the missing exception without throwing, so it cannot be mistaken for
        // the error caught below. An exception of another type is not caught here and fails the
        // test.
        try {
            page_ranges(sets, 6);
            ADD_FAILURE() << "no error for " << c.sets;
        } catch (const UnsafeSetBoundaries& error) {
            // The text is compared in full, because one exception type carries all three messages
            // and the type alone would not show which rule was broken.
            EXPECT_STREQ(error.what(), c.error) << c.sets;
        }
    }
    // The accepted ranges come back as inclusive, 1-based pairs in the order given, which is the
    // form the page cuts rely on.
    EXPECT_EQ(page_ranges(Json::parse(R"([{"start_page":1,"end_page":3},{"start_page":4,"end_page":6}])"), 6),
              (std::vector<std::pair<int, int>>{{1, 3}, {4, 6}}));
}

// Builds the smallest Set that set_reason and set_values accept in these tests. The page numbers
// are fixed at 1 because neither result checked here depends on them.
Json predicted_set(const Json& fields, const Json& missing = Json::array()) {
    return Json{{"start_page", 1}, {"end_page", 1}, {"fields", fields}, {"missing_required", missing}};
}

// The confidence is Json and not a double so that a case can pass a string or null. The default of
// 0.99 is high enough to add no reason, which leaves a case free to test one thing at a time.
Json value(const std::string& label, const Json& cleaned, const Json& confidence = 0.99) {
    return Json{{"label", label}, {"raw", cleaned}, {"cleaned", cleaned}, {"confidence", confidence}};
}

// The reason is built in a fixed order: missing fields, then low confidence, then invalid dates,
// joined by a comma and a space. Missing fields are named by their key (invoice_number), the other
// two by their label (Job Number), so the mix in the first case is intended.
TEST(SetReason, MissingLowConfidenceAndDates) {
    // The date cases depend on this template giving invoice_date the valid_date validation, and
    // the low-confidence cases on its threshold lying above 0.7 and not above 0.99.
    const ProcessingProfileDraft draft = corvane_profile_template("/archive");
    const struct {
        Json set;
        const char* reason;
    } cases[] = {
        {predicted_set(Json{{"job_number", value("Job Number", "0042", 0.7)}}, Json::array({"invoice_number"})),
         "missing invoice_number, low confidence Job Number"},
        {predicted_set(Json{{"invoice_date", value("Invoice Date", "2026-08-14")}}), ""},
        {predicted_set(Json{{"invoice_date", value("Invoice Date", "14-8-2026")}}), ""},
        {predicted_set(Json{{"invoice_date", value("Invoice Date", "14.08.2026")}}), "invalid Invoice Date"},
        {predicted_set(Json{{"invoice_date", value("Invoice Date", "31/02/2026", 0.5)}}),
         "low confidence Invoice Date, invalid Invoice Date"},
        // An empty value is judged neither on confidence nor on its date.
        {predicted_set(Json{{"invoice_date", value("Invoice Date", "  ", 0.1)}}), ""},
        // A confidence that is not a number is not judged.
        {predicted_set(Json{{"job_number", value("Job Number", "7", "low")}}), ""},
        {predicted_set(Json{{"job_number", value("Job Number", "7", nullptr)}}), ""},
        // Repeats are removed.
        {predicted_set(Json::object(), Json::array({"job_number", "job_number"})), "missing job_number"},
    };
    // An empty reason means the Set needs no Attention. 31/02/2026 has an accepted form but is no
    // real day, so it is invalid, while 14.08.2026 fails on its form; with a confidence of 0.5 the
    // first also collects the low-confidence reason.
    for (const auto& c : cases) EXPECT_EQ(set_reason(c.set, draft), c.reason) << c.set.dump();

    // Works on a copy so the template stays as it was. With valid_date erased from the rules, the
    // very value that was invalid above gives no reason, which shows that the check comes from the
    // profile and is not built in.
    ProcessingProfileDraft no_date_check = draft;
    for (auto& rule : no_date_check.fields) rule.validations.erase("valid_date");
    EXPECT_EQ(set_reason(predicted_set(Json{{"invoice_date", value("Invoice Date", "14.08.2026")}}), no_date_check), "");
}

// Three fields cover the naming and the conversion: a label is used when there is one, an empty
// label falls back to the field's key, and a cleaned value that is a number or null still has to
// become text.
TEST(SetValues, LabelOrKeyToTrimmedText) {
    const Json set = predicted_set(Json{{"job_number", value("Job Number", "  0042 ")},
                                        {"code", Json{{"label", ""}, {"cleaned", 17}}},
                                        {"none", Json{{"label", "None"}, {"cleaned", nullptr}}}});
    // Only the outer blanks go, so the leading zeros of 0042 survive. The number 17 becomes "17",
    // and null becomes an empty string instead of dropping the entry.
    EXPECT_EQ(set_values(set), (TextMap{{"Job Number", "0042"}, {"code", "17"}, {"None", ""}}));
}

// The order is by character code and ignores no case: Z (90) comes before a (97), so Zed precedes
// alpha. A sort that ignored case would give Acme, alpha, beta, Zed.
TEST(ExistingCustomers, FoldersSortedByCharacterCode) {
    TempDir dir;
    for (const char* name : {"beta", "Acme", "Zed", "alpha"}) fs::create_directories(dir / name);
    // A plain file beside the customer folders must not be taken for a customer.
    dir.write("file.pdf", "x");
    EXPECT_EQ(existing_customers(dir.path()), (std::vector<std::string>{"Acme", "Zed", "alpha", "beta"}));
    // A sorted folder that does not exist yet means no customers, not an error, so a first run on
    // a new archive can still plan its names.
    EXPECT_TRUE(existing_customers(dir / "missing").empty());
}

// Pins the exact text of a log line under a fixed clock. Later tests cut lines at position 35,
// which is the 23-character timestamp, two blanks and a level field of 10 characters.
TEST(SorterLog, LineFormAndAppending) {
    // 2026-08-14 01:00:03.125 in London (BST) is 00:00:03.125 UTC.
    set_clock([] { return TimePoint(std::chrono::microseconds(1786665603125000LL)); });
    // INFO is followed by six blanks and WARNING by three, so the message starts in the same
    // column for both levels.
    EXPECT_EQ(log_line("Processing: A.pdf"), "2026-08-14 01:00:03,125  INFO      Processing: A.pdf");
    EXPECT_EQ(log_line("x", "WARNING"), "2026-08-14 01:00:03,125  WARNING   x");
    TempDir dir;
    // The logs folder does not exist at this point, so the first call has to create it; the second
    // has to append to the file and not replace it.
    write_log(dir / "logs" / "sorter.log", "one");
    write_log(dir / "logs" / "sorter.log", "two");
    EXPECT_EQ(slurp(dir / "logs" / "sorter.log"),
              "2026-08-14 01:00:03,125  INFO      one\n2026-08-14 01:00:03,125  INFO      two\n");
    // The id uses local time: the hour is 01 as in London, not 00 as in UTC. Its length is 14
    // digits of date and time, a hyphen and 8 more characters, 23 in all.
    EXPECT_EQ(local_time_operation_id().substr(0, 15), "20260814010003-");
    EXPECT_EQ(local_time_operation_id().size(), 23u);
    // Puts the real clock back. The fixed time is process-wide and would otherwise reach the tests
    // that follow, where file ages are compared with the current time.
    set_clock(nullptr);
}

// Reads in three situations: no file, a file whose top level is not an object, and a file with
// members this program does not know. The first two give the default members, so damaged progress
// never stops a run by itself.
TEST(ProgressFile, TolerantReadKeepsUnknownMembersAndRewritesAtomically) {
    TempDir dir;
    const fs::path path = dir / "state" / "progress.json";
    // A missing file, even in a missing folder, reads as the defaults. The order of the members
    // matters, because the ones absent from an older file are added in this order.
    EXPECT_EQ(read_progress(path), Json::parse(R"({"processed":[],"failed":[],"pending":[],"last_run":null,"stopped_at":null})"));
    dir.write("state/progress.json", "[1, 2]");
    EXPECT_EQ(read_progress(path)["processed"], Json::array());
    // This file has processed but lacks the other four members, and it carries a non-ASCII letter
    // to show how text is written back.
    dir.write("state/progress.json", R"({"legacy": {"x": 1}, "processed": ["a.pdf"], "zeta": "é"})");
    Json progress = read_progress(path);
    progress["pending"] = Json::array({"b.pdf"});
    write_progress(path, progress);
    // Members already in the file keep their place, so processed stays between legacy and zeta,
    // and the absent ones follow at the end in default order. The letter é is written as an
    // escape, which keeps the file pure ASCII, and there is no newline at the end.
    EXPECT_EQ(slurp(path),
              "{\n  \"legacy\": {\n    \"x\": 1\n  },\n  \"processed\": [\n    \"a.pdf\"\n  ],\n  \"zeta\": \"\\u00e9\",\n"
              "  \"failed\": [],\n  \"pending\": [\n    \"b.pdf\"\n  ],\n  \"last_run\": null,\n  \"stopped_at\": null\n}");
    // The rewrite goes through a temporary file; finding progress.json alone shows that it took
    // the final name and left nothing beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "state")) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"progress.json"});
}

// ---- Runs against the fake AI provider ---------------------------------------------------------

struct AuditRow {
    // Holds one audit event as plain values, so tests can look at it after the database connection
    // has been given back. The details are parsed, which lets a test tell an absent member from an
    // empty one.
    std::string category, action, result, username, workstation;
    Json details;
};

// Returns the events oldest first. Tests rely on this: back() is the event that closed the run,
// and an Attention event comes before it.
std::vector<AuditRow> audit_rows(const Database& database) {
    return database.run([](Connection& connection) {
        std::vector<AuditRow> rows;
        for (const auto& row : connection.query(
                 "SELECT category, action, result, username, windows_username, workstation, details_json "
                 "FROM audit_events ORDER BY id")) {
            // Checked on each row read, so each test that looks at the audit also proves that a
            // run fills in no Windows user.
            EXPECT_TRUE(row.is_null("windows_username"));
            rows.push_back({row.text("category"), row.text("action"), row.text("result"), row.text("username"),
                            row.text("workstation"), Json::parse(row.text("details_json"))});
        }
        return rows;
    });
}

// Counts recorded AI calls. Live runs store them under the purpose shadow_bundle_analysis, the
// same text the Bundle's usage member carries, so filtering on it finds the calls of production
// runs too.
std::int64_t usage_rows(const Database& database) {
    return database.run([](Connection& connection) {
        return connection.query_one("SELECT COUNT(*) AS n FROM ai_usage WHERE purpose = 'shadow_bundle_analysis'")
            ->integer("n");
    });
}

// Turns the event array into strings so that the standard algorithms and EXPECT_EQ can compare it,
// with readable output when they differ. An event that is not a string makes get throw.
std::vector<std::string> events(const Json& result) {
    std::vector<std::string> list;
    for (const auto& event : result["events"]) list.push_back(event.get<std::string>());
    return list;
}

// Gives the keys in the order the object holds them. Comparing this list checks the order of the
// members as well as their presence, so adding a member to a result breaks the tests that use it.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> list;
    for (const auto& [key, value] : object.items()) list.push_back(key);
    return list;
}

// Matches a whole event, not a part of one. Tests that know only the start of an event search the
// list with their own prefix check.
bool has_event(const Json& result, const std::string& text) {
    auto list = events(result);
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Finds copies and rewrites that were begun but not renamed into place, which have a leading dot
// and end in .tmp. Both halves are tested because the lock and the skip and stop markers also
// begin with a dot and are not temporaries.
std::vector<std::string> hidden_temporaries(const fs::path& root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(it->path().string());
    }
    return found;
}

// The member order matters: the AI environment is built from the server, so the server is declared
// first and outlives it.
class LiveRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Retry delays are recorded instead of waited out, so a test can check how often and how
        // long a run would have slept without taking that time.
        set_sleeper([this](std::chrono::milliseconds duration) { sleeps.push_back(duration); });
    }
    void TearDown() override {
        // The sleeper holds a pointer to this fixture, and a fault hook may hold references to a
        // test's locals. Both are cleared here even when an assertion left the test early.
        set_sleeper(nullptr);
        set_fault_hook(nullptr);
    }
    FakeAiServer server;
    ScopedAiEnvironment environment{server};
    std::vector<std::chrono::milliseconds> sleeps;
};

// With no Bundle there is no AI call, but the run still writes its two events, its audit event and
// progress.json, and it releases the lock.
TEST_F(LiveRun, EmptyWaitingFolderCompletes) {
    LiveArchive archive;
    const Json result = run_live_processor(archive.database());
    // There is no record_failures member here: it appears only when something could not be
    // recorded, so its mere presence tells a caller of trouble.
    EXPECT_EQ(keys(result), (std::vector<std::string>{"operation_id", "status", "dry_run", "total", "completed", "failed",
                                                      "filed_sets", "attention_sets", "duplicates", "events",
                                                      "bundles"}));
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["total"], 0);
    EXPECT_EQ(result["dry_run"], false);
    EXPECT_EQ(events(result), (std::vector<std::string>{"Ravlo production run started - 0 waiting Bundle(s)",
                                                        "Ravlo run complete: 0 Bundle(s), 0 Set(s) filed, 0 Attention"}));
    const auto rows = audit_rows(archive.database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].category, "production");
    EXPECT_EQ(rows[0].action, "Run Ravlo Processor");
    EXPECT_EQ(rows[0].result, "success");
    EXPECT_EQ(rows[0].username, "scheduled-task");
    // The two long lists stay out of the audit details. The operation id is kept, so an audit
    // event can still be matched to its result and its recovery folder.
    EXPECT_FALSE(rows[0].details.contains("events"));
    EXPECT_FALSE(rows[0].details.contains("bundles"));
    EXPECT_EQ(rows[0].details["operation_id"], result["operation_id"]);
    EXPECT_FALSE(path_exists(archive.root() / ".ravlo-operation.lock"));
    const Json progress = Json::parse(slurp(archive.progress_path()));
    EXPECT_TRUE(progress["last_run"].is_string());
    EXPECT_TRUE(progress["stopped_at"].is_null());
}

// One Bundle of six pages is split into two Sets that are filed and one that lacks its job number.
// The test follows that split through each place that reports it: files, result, events, callback,
// log, progress, usage, audit and search index.
TEST_F(LiveRun, FilesSetsRoutesAttentionAndReportsEverything) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("B1.pdf", 6);
    const std::string original = sha256_file(bundle);
    // The last two texts are the invoice and the job number. The empty job number is what sends
    // pages 3 and 4 to Attention; the rest of the answer is complete.
    Json missing_job = answer_set(3, 4, "Acme Ltd", "INV-2", "");
    server.push_anthropic_text(bundle_answer({answer_set(1, 2, "Acme Ltd", "INV-1", "0042"), missing_job,
                                              answer_set(5, 6, "Beta Ltd", "INV-3", "0043", "2026-03-02")}));
    std::vector<std::tuple<std::string, int, int>> calls;
    // The callback stores the message with its two counters, so that both the texts and the
    // progress figures can be checked after the run.
    const Json result = run_live_processor(archive.database(), "alice", false,
                                           [&](const std::string& m, int c, int t) { calls.emplace_back(m, c, t); });

    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["completed"], 1);
    EXPECT_EQ(result["filed_sets"], 2);
    EXPECT_EQ(result["attention_sets"], 1);
    // The path comes from the values read by the AI: customer, year, month name, then job and
    // invoice number. Set 3 has an explicit date in March, so it lands under another customer and
    // another month.
    const fs::path acme = archive.sorted() / "Acme Ltd" / "2026" / "August" / "Job0042_InvoiceINV-1.pdf";
    const fs::path beta = archive.sorted() / "Beta Ltd" / "2026" / "March" / "Job0043_InvoiceINV-3.pdf";
    ASSERT_TRUE(fs::is_regular_file(acme));
    ASSERT_TRUE(fs::is_regular_file(beta));
    EXPECT_EQ(pdf_page_count(acme), 2);
    const fs::path recovery = archive.recovery() / "live_processing" / result["operation_id"].get<std::string>() / "B1.pdf";
    EXPECT_EQ(sha256_file(recovery), original);
    // The Bundle is gone by now, so the expected pages are cut again from the recovery copy.
    // Comparing bytes works because cutting the same pages from the same file gives the same
    // output.
    EXPECT_EQ(slurp(acme), pdf_extract_pages(recovery, {1, 2}));
    EXPECT_EQ(slurp(beta), pdf_extract_pages(recovery, {5, 6}));
    // An Attention copy is named after its Bundle and the number of the Set, here 2, because the
    // values that would form a normal name may be the ones that are missing.
    const fs::path attention = archive.attention() / "B1__bundle2.pdf";
    EXPECT_EQ(slurp(attention), pdf_extract_pages(recovery, {3, 4}));
    EXPECT_FALSE(path_exists(bundle));

    const Json& bundle_result = result["bundles"][0];
    EXPECT_EQ(keys(bundle_result), (std::vector<std::string>{"bundle", "set_count", "filed_count", "attention_count",
                                                             "duplicate_count", "recovery", "sets", "usage"}));
    EXPECT_EQ(keys(bundle_result["sets"][0]), (std::vector<std::string>{"set_number", "destination", "start_page",
                                                                        "end_page", "attention", "reason", "duplicate",
                                                                        "values"}));
    EXPECT_EQ(bundle_result["bundle"], "B1.pdf");
    EXPECT_EQ(bundle_result["set_count"], 3);
    EXPECT_EQ(bundle_result["recovery"], recovery.string());
    EXPECT_EQ(bundle_result["sets"][1]["reason"], "missing job_number");
    EXPECT_EQ(bundle_result["sets"][1]["destination"], attention.string());
    // The proposal's internal source path must not leak into the reported Sets.
    EXPECT_FALSE(bundle_result["sets"][0].contains("source"));
    EXPECT_EQ(bundle_result["sets"][0]["values"]["Customer Name"], "Acme Ltd");
    // The values keep the profile's field order.
    EXPECT_EQ(keys(bundle_result["sets"][0]["values"]),
              (std::vector<std::string>{"Customer Name", "Invoice Date", "Invoice Number", "Job Number", "Description"}));
    EXPECT_EQ(bundle_result["usage"]["purpose"], "shadow_bundle_analysis");

    // The full list of events in order. The Set lines follow the proposal line and carry the final
    // destination or the reason, and the last line repeats the totals.
    const std::vector<std::string> expected = {
        "Ravlo production run started - 1 waiting Bundle(s)",
        "Processing: B1.pdf",
        "Reading B1.pdf",
        "Built no-write proposal for B1.pdf",
        "Set 1: Filed - " + acme.string(),
        "Set 2: Attention - missing job_number",
        "Set 3: Filed - " + beta.string(),
        "Ravlo run complete: 1 Bundle(s), 2 Set(s) filed, 1 Attention",
    };
    EXPECT_EQ(events(result), expected);
    // Each event reaches the callback exactly once and in the same order as in the result.
    ASSERT_EQ(calls.size(), expected.size());
    // The counters are finished Bundles and the total. They stay at 0 of 1 while the Bundle is in
    // hand, even on its Set lines, and become 1 of 1 only with the closing line.
    EXPECT_EQ(calls[0], std::make_tuple(expected[0], 0, 1));
    EXPECT_EQ(calls[1], std::make_tuple(expected[1], 0, 1));
    EXPECT_EQ(calls[4], std::make_tuple(expected[4], 0, 1));
    EXPECT_EQ(calls.back(), std::make_tuple(expected.back(), 1, 1));

    const auto lines = split_lines(slurp(archive.log_path()));
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Positions 23 to 34 hold the level field with its blanks, so the text from 35 on has to
        // equal the event word for word.
        EXPECT_EQ(lines[i].substr(23, 12), "  INFO      ");
        EXPECT_EQ(lines[i].substr(35), expected[i]);
    }
    const Json progress = Json::parse(slurp(archive.progress_path()));
    EXPECT_EQ(progress["processed"], Json::array({"B1.pdf"}));
    EXPECT_EQ(progress["pending"], Json::array());
    EXPECT_TRUE(progress["stopped_at"].is_null());
    EXPECT_EQ(usage_rows(archive.database()), 1);
    // The usage of the one AI call, for the live profile version, outside any test run.
    const auto usage = archive.database().run([](Connection& connection) {
        return *connection.query_one(
            "SELECT version_id, test_run_id, provider, model, result, input_units, output_units, estimated_cost, "
            "price_table_version FROM ai_usage");
    });
    EXPECT_EQ(usage.integer("version_id"), archive.version_id());
    EXPECT_TRUE(usage.is_null("test_run_id"));
    EXPECT_EQ(usage.text("model"), "claude-opus-4-5");
    EXPECT_EQ(usage.text("result"), "complete");
    EXPECT_EQ(usage.integer("input_units"), 11);
    EXPECT_EQ(usage.integer("output_units"), 7);
    // The cost is compared as text, which shows that the stored row and the reported usage hold
    // the same decimal and were not rounded separately.
    EXPECT_EQ(usage.text("estimated_cost"), bundle_result["usage"]["estimated_cost"].get<std::string>());
    EXPECT_EQ(usage.text("price_table_version"), "ravlo-estimate-2026-08-17");
    const auto rows = audit_rows(archive.database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].username, "alice");
    EXPECT_EQ(rows[0].details["filed_sets"], 2);
    // The filed Sets are in the search index.
    const auto indexed = archive.database().run([](Connection& connection) {
        std::set<std::string> paths;
        for (const auto& row : connection.query("SELECT path FROM archive_documents")) paths.insert(row.text("path"));
        return paths;
    });
    EXPECT_TRUE(indexed.count(acme.string()));
    EXPECT_TRUE(indexed.count(beta.string()));
    EXPECT_TRUE(hidden_temporaries(archive.root()).empty());
}

// The proposed ranges 1-3 and 5-6 leave page 4 out. Filing the two Sets would lose that page, so
// the Bundle goes to Attention whole and unchanged.
TEST_F(LiveRun, UnsafeBoundariesMoveTheWholeBundleToAttention) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("Scan.pdf", 6);
    fs::create_directories(archive.attention());
    test::write_numbered_pdf(archive.attention() / "Scan.pdf", 1);  // an older file of that name stays
    const std::string original = sha256_file(bundle);
    const fs::path marker = manual_set_marker(bundle);
    // The marker belongs to the Bundle in the Waiting folder, so it has to go when the Bundle
    // does; it would otherwise apply to a later scan of the same name.
    std::ofstream(marker) << "{}";
    server.push_anthropic_text(bundle_answer({answer_set(1, 3, "A", "1", "1"), answer_set(5, 6, "A", "2", "2")}));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["attention_sets"], 1);
    // Scan.pdf is already taken in Attention, so the moved Bundle gets the first free numbered
    // name.
    const fs::path moved = archive.attention() / "Scan (2).pdf";
    EXPECT_EQ(sha256_file(moved), original);
    EXPECT_EQ(pdf_page_count(archive.attention() / "Scan.pdf"), 1);
    EXPECT_FALSE(path_exists(bundle));
    EXPECT_FALSE(path_exists(marker));
    // The bundle_attention member exists only for a Bundle that moved whole. Such a Bundle counts
    // as one Attention in the totals although its own set_count is 0.
    EXPECT_EQ(keys(result["bundles"][0]),
              (std::vector<std::string>{"bundle", "set_count", "filed_count", "attention_count", "duplicate_count",
                                        "recovery", "bundle_attention", "sets", "usage"}));
    const Json& attention = result["bundles"][0]["bundle_attention"];
    EXPECT_EQ(attention["reason"], "AI Set boundaries do not safely cover the Bundle in page order.");
    EXPECT_EQ(attention["destination"], moved.string());
    EXPECT_EQ(attention["proposed_ranges"], Json::parse(R"([{"start_page":1,"end_page":3},{"start_page":5,"end_page":6}])"));
    EXPECT_EQ(result["bundles"][0]["set_count"], 0);
    EXPECT_TRUE(has_event(result, "Bundle moved to Attention: Scan.pdf - "
                                  "AI Set boundaries do not safely cover the Bundle in page order."));
    const auto rows = audit_rows(archive.database());
    // The move has an event of its own, written before the one that closes the run. It names both
    // the destination and the recovery copy, so the Bundle can be traced from the audit alone.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].category, "attention");
    EXPECT_EQ(rows[0].action, "Route Unsafe Bundle to Attention");
    EXPECT_EQ(rows[0].details["bundle"], "Scan.pdf");
    EXPECT_EQ(rows[0].details["destination"], moved.string());
    EXPECT_EQ(rows[0].details["operation_id"], result["operation_id"]);
    EXPECT_EQ(sha256_file(rows[0].details["recovery"].get<std::string>()), original);
}

// Five one-page Sets meet the three kinds of clash: an identical file in the archive, a different
// file in the archive, and Sets of the same Bundle that want one name. Both collision settings
// have to give the same result.
TEST_F(LiveRun, CollisionsDuplicatesAndSetsSharingADestination) {
    for (const char* action : {"attention", "unique_suffix"}) {
        SCOPED_TRACE(action);
        // The archive is built inside the loop, so the second setting starts without the files
        // that the first one left behind.
        LiveArchive archive([&](ProcessingProfileDraft& draft) { draft.output_rules.collision_action = action; });
        const fs::path bundle = archive.add_bundle("C.pdf", 5);
        // Page 1 already archived byte for byte; page 2's destination holds something else.
        const fs::path folder = archive.sorted() / "Acme" / "2026" / "August";
        fs::create_directories(folder);
        // Written with the same page cut that a run uses, so the bytes are equal and Set 1 counts
        // as a duplicate, not as a collision.
        write_file_exclusive(folder / "Job1_Invoice1.pdf", pdf_extract_pages(bundle, {1}));
        // A three-page file can never match the one-page Set 2, so the name is taken by different
        // contents.
        test::write_numbered_pdf(folder / "Job2_Invoice2.pdf", 3);
        const auto before = archive.snapshot();
        // Sets 3, 4 and 5 share customer, invoice and job number and so one destination. The pages
        // differ, so the first takes the name and the other two must go to Attention.
        server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1"), answer_set(2, 2, "Acme", "2", "2"),
                                                  answer_set(3, 3, "Acme", "3", "3"), answer_set(4, 4, "Acme", "3", "3"),
                                                  answer_set(5, 5, "Acme", "3", "3")}));
        const Json result = run_live_processor(archive.database());
        ASSERT_EQ(result["status"], "complete") << result.dump(2);
        const Json& sets = result["bundles"][0]["sets"];
        EXPECT_EQ(sets[0]["duplicate"], true);
        EXPECT_EQ(sets[0]["destination"], (folder / "Job1_Invoice1.pdf").string());
        EXPECT_EQ(sets[1]["reason"], "Destination already exists with different contents");
        EXPECT_EQ(sets[1]["destination"], (archive.attention() / "C__bundle2.pdf").string());
        // Set 3 is the only one filed. With one duplicate (Set 1) and three Attention copies (Sets
        // 2, 4 and 5) all five Sets are accounted for.
        EXPECT_EQ(sets[2]["attention"], false);
        EXPECT_EQ(sets[3]["reason"], "Destination already exists with different contents");
        EXPECT_EQ(sets[4]["reason"], "Destination already exists with different contents");
        EXPECT_EQ(result["duplicates"], 1);
        EXPECT_EQ(result["filed_sets"], 1);
        EXPECT_EQ(result["attention_sets"], 3);
        EXPECT_TRUE(has_event(result, "Set 1: identical archived PDF already exists"));
        // Nothing that was there changed.
        const auto after = archive.snapshot();
        // Only paths under sorted are compared, because the run is meant to empty the Waiting
        // folder and to add to others. A deleted file is caught too: at throws when the path is
        // absent.
        for (const auto& [path, sha] : before) {
            if (path.starts_with("sorted")) {
                EXPECT_EQ(after.at(path), sha) << path;
            }
        }
        const fs::path recovery =
            archive.recovery() / "live_processing" / result["operation_id"].get<std::string>() / "C.pdf";
        EXPECT_EQ(slurp(folder / "Job3_Invoice3.pdf"), pdf_extract_pages(recovery, {3}));
        EXPECT_EQ(slurp(archive.attention() / "C__bundle4.pdf"), pdf_extract_pages(recovery, {4}));
        EXPECT_EQ(slurp(archive.attention() / "C__bundle5.pdf"), pdf_extract_pages(recovery, {5}));
        EXPECT_EQ(slurp(archive.attention() / "C__bundle2.pdf"), pdf_extract_pages(recovery, {2}));
        EXPECT_FALSE(path_exists(bundle));
        // The search index learns the filed Set and the archived PDF the duplicate points to,
        // not the Attention copies.
        const auto indexed = archive.database().run([](Connection& connection) {
            std::set<std::string> paths;
            for (const auto& row : connection.query("SELECT path FROM archive_documents")) paths.insert(row.text("path"));
            return paths;
        });
        EXPECT_EQ(indexed, (std::set<std::string>{(folder / "Job1_Invoice1.pdf").string(),
                                                  (folder / "Job3_Invoice3.pdf").string()}));
    }
}

// "Hartley Plumbing Ltd" differs from the existing folder by its company suffix only and is filed
// into that folder. "Hartly Plumbing" is merely similar, which could be a misreading or another
// customer, so a person has to decide.
TEST_F(LiveRun, SetsAreNamedAgainstTheExistingCustomerFolders) {
    LiveArchive archive;
    fs::create_directories(archive.sorted() / "Hartley Plumbing");
    archive.add_bundle("H.pdf", 2);
    server.push_anthropic_text(bundle_answer(
        {answer_set(1, 1, "Hartley Plumbing Ltd", "1", "1"), answer_set(2, 2, "Hartly Plumbing", "2", "2")}));
    const Json result = run_live_processor(archive.database());
    const Json& sets = result["bundles"][0]["sets"];
    EXPECT_EQ(sets[0]["destination"],
              (archive.sorted() / "Hartley Plumbing" / "2026" / "August" / "Job1_Invoice1.pdf").string());
    EXPECT_EQ(sets[0]["attention"], false);
    EXPECT_EQ(sets[1]["reason"], "Similar customer folder found - send to Attention");
    EXPECT_EQ(sets[1]["destination"], (archive.attention() / "H__bundle2.pdf").string());
    EXPECT_TRUE(has_event(result, "Set 2: Attention - Similar customer folder found - send to Attention"));
}

// Both Sets have the same pages and the same values. Neither file exists when the run starts, so
// the second Set can be recognised as a duplicate only against the first Set of its own Bundle.
TEST_F(LiveRun, IdenticalSetsOfOneBundleFileOnce) {
    LiveArchive archive;
    // Two one-page Sets cut from identical pages: a Bundle made of one page twice.
    const fs::path single = archive.root() / "one.pdf";
    // The source page is kept outside the Waiting folder, so the run does not take it for a
    // Bundle.
    test::write_numbered_pdf(single, 1);
    const fs::path bundle = archive.scanned() / "Twice.pdf";
    write_file_exclusive(bundle, pdf_extract_pages(single, {1, 1}));
    // A file written just now would count as still being scanned and be left alone; the age of
    // five minutes makes it ready.
    fs::last_write_time(bundle, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "9", "9"), answer_set(2, 2, "Acme", "9", "9")}));
    const Json result = run_live_processor(archive.database());
    const Json& sets = result["bundles"][0]["sets"];
    EXPECT_EQ(sets[1]["duplicate"], true);
    EXPECT_EQ(sets[1]["destination"], sets[0]["destination"]);
    EXPECT_EQ(result["filed_sets"], 1);
    EXPECT_EQ(result["duplicates"], 1);
    EXPECT_TRUE(fs::is_regular_file(sets[0]["destination"].get<std::string>()));
}

// A Bundle gets one call and at most two retries. A uses 429, 429 and then the answer; B uses
// three times 429 and fails. The run goes on after that and ends as completed_with_failures.
TEST_F(LiveRun, RateLimitsAreRetriedThenFailTheBundle) {
    LiveArchive archive([](ProcessingProfileDraft& draft) { draft.schedule.retry_delay_seconds = 7; });
    archive.add_bundle("A.pdf", 1);
    archive.add_bundle("B.pdf", 1);
    server.push_anthropic_error(429, "slow down");
    server.push_anthropic_error(429, "slow down");
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    for (int i = 0; i < 3; ++i) server.push_anthropic_error(429, "slow down");
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["status"], "completed_with_failures");
    EXPECT_EQ(result["completed"], 1);
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(server.request_count(), 6u);
    // Two waits per Bundle give four, each as long as the profile's delay of 7 seconds. There is
    // no wait after the last refusal, which would only delay the failure.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(7)));
    const auto list = events(result);
    EXPECT_EQ(std::count(list.begin(), list.end(), "AI is busy; retry 1 of 2 in 7 seconds"), 2);
    EXPECT_EQ(std::count(list.begin(), list.end(), "AI is busy; retry 2 of 2 in 7 seconds"), 2);
    // A Bundle that failed stays in the Waiting folder, so a later run can take it again.
    EXPECT_TRUE(fs::is_regular_file(archive.scanned() / "B.pdf"));
    EXPECT_EQ(result["bundles"][1]["bundle"], "B.pdf");
    // The error text is read from the result and then looked for in the event and in
    // progress.json, so the three reports must agree whatever the provider's wording is.
    const std::string error = result["bundles"][1]["error"];
    EXPECT_TRUE(has_event(result, "Failed: B.pdf - " + error));
    const Json progress = Json::parse(slurp(archive.progress_path()));
    EXPECT_EQ(progress["failed"], Json::array({Json{{"file", "B.pdf"}, {"reason", error}}}));
    EXPECT_EQ(progress["processed"], Json::array({"A.pdf"}));
    const auto rows = audit_rows(archive.database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "completed_with_failures");
    // Only the call that gave an answer is recorded as usage; the refused calls of B leave no row.
    EXPECT_EQ(usage_rows(archive.database()), 1);
}

// Two things make a file not ready: it was changed too recently, or it is empty. Such files are
// reported but not counted in the total, and they cause no AI call.
TEST_F(LiveRun, BundlesStillBeingWrittenAreLeftAlone) {
    LiveArchive archive;
    archive.add_bundle("fresh.pdf", 1, test::STILL_BEING_WRITTEN);
    std::ofstream(archive.scanned() / "empty.pdf").close();
    // The empty file is made old on purpose, so its size alone must hold it back and not its age.
    fs::last_write_time(archive.scanned() / "empty.pdf", fs::file_time_type::clock::now() - std::chrono::minutes(5));
    archive.add_bundle("ready.pdf", 1);
    const auto before = slurp(archive.scanned() / "fresh.pdf");
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["total"], 1);
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(slurp(archive.scanned() / "fresh.pdf"), before);
    EXPECT_TRUE(path_exists(archive.scanned() / "empty.pdf"));
    EXPECT_TRUE(has_event(result, "Not ready, left in scanned for the next run: empty.pdf - Still being scanned"));
    EXPECT_TRUE(has_event(result, "Not ready, left in scanned for the next run: fresh.pdf - Still being scanned"));
    EXPECT_EQ(Json::parse(slurp(archive.progress_path()))["processed"], Json::array({"ready.pdf"}));
}

// Both markers are present. The skip ends the run before anything else happens and uses up only
// its own marker, so the stop request is still there for the next run.
TEST_F(LiveRun, SkipMarkerWinsOverStopMarker) {
    LiveArchive archive;
    archive.add_bundle("A.pdf", 1);
    std::ofstream(archive.root() / ".ravlo-skip-next").close();
    std::ofstream(archive.root() / ".ravlo-stop-after-current").close();
    int callbacks = 0;
    const Json result = run_live_processor(archive.database(), "scheduled-task", false,
                                           [&](const std::string&, int, int) { ++callbacks; });
    EXPECT_EQ(callbacks, 0);  // the skip is logged and returned only
    // The whole result is compared: it has the same members as a normal run, so callers need no
    // special case. The operation id is empty because no operation was begun.
    EXPECT_EQ(result, Json::parse(R"({"operation_id":"","status":"skipped","dry_run":false,"total":0,"completed":0,
        "failed":0,"filed_sets":0,"attention_sets":0,"duplicates":0,
        "events":["Ravlo run skipped by user request"],"bundles":[]})"));
    EXPECT_FALSE(path_exists(archive.root() / ".ravlo-skip-next"));
    EXPECT_TRUE(path_exists(archive.root() / ".ravlo-stop-after-current"));
    EXPECT_TRUE(path_exists(archive.scanned() / "A.pdf"));
    EXPECT_EQ(server.request_count(), 0u);
    const auto rows = audit_rows(archive.database());
    ASSERT_EQ(rows.size(), 1u);
    // A skip is filed under the category task and not production, so it does not look like a run
    // that processed nothing.
    EXPECT_EQ(rows[0].category, "task");
    EXPECT_EQ(rows[0].action, "Skip Ravlo Production Run");
    EXPECT_EQ(rows[0].details, (Json{{"reason", "Skip Next Run was requested"}}));
    EXPECT_TRUE(slurp(archive.log_path()).ends_with("  INFO      Ravlo run skipped by user request\n"));
}

// The stop request is looked at between Bundles, not inside one. It arrives here while B2 is being
// processed, so B2 is finished and B3 to B5 stay where they are.
TEST_F(LiveRun, StopMarkerEndsTheRunAfterTheBundleInHand) {
    LiveArchive archive;
    for (int i = 1; i <= 5; ++i) {
        archive.add_bundle(fmt::format("B{}.pdf", i), 1);
        server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", std::to_string(i), std::to_string(i))}));
    }
    const Json result = run_live_processor(archive.database(), "scheduled-task", false,
                                           [&](const std::string& message, int, int) {
                                               // Creating the marker from the callback places the
                                               // request after B2 was begun, a moment that a marker
                                               // made before the run could not hit.
                                               if (message == "Processing: B2.pdf")
                                                   std::ofstream(archive.root() / ".ravlo-stop-after-current").close();
                                           });
    EXPECT_EQ(result["status"], "stopped");
    EXPECT_EQ(result["completed"], 2);
    EXPECT_TRUE(has_event(result, "Stop requested - run ended after the current Bundle"));
    // The marker is used up by the run it stopped; if it stayed, the next run would stop as well.
    EXPECT_FALSE(path_exists(archive.root() / ".ravlo-stop-after-current"));
    const Json progress = Json::parse(slurp(archive.progress_path()));
    // The untouched Bundles are listed as pending, while stopped_at stays null because the run
    // ended between two Bundles. It is set only when a run breaks off inside one.
    EXPECT_EQ(progress["pending"], Json::array({"B3.pdf", "B4.pdf", "B5.pdf"}));
    EXPECT_TRUE(progress["stopped_at"].is_null());
    EXPECT_EQ(audit_rows(archive.database()).back().result, "stopped");
    EXPECT_TRUE(path_exists(archive.scanned() / "B3.pdf"));
}

// A dry run is allowed although the cutover is rolled back, and it neither obeys nor removes the
// skip and stop markers. It does call the AI, because the plan depends on the answers.
TEST_F(LiveRun, DryRunPlansButChangesNothing) {
    LiveArchive archive;
    archive.set({{"cutover_state", "rolled_back"}});
    archive.add_bundle("A.pdf", 2);
    archive.add_bundle("B.pdf", 2);
    std::ofstream(archive.root() / ".ravlo-skip-next").close();
    std::ofstream(archive.root() / ".ravlo-stop-after-current").close();
    server.push_anthropic_text(bundle_answer({answer_set(1, 2, "Acme", "1", "1")}));
    // B has two pages and the answer covers only page 1, so the plan for it is a move of the whole
    // Bundle.
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "2", "2")}));
    const auto before = archive.snapshot();
    const Json result = run_live_processor(archive.database(), "scheduled-task", true);
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["dry_run"], true);
    EXPECT_EQ(result["total"], 2);
    EXPECT_EQ(result["filed_sets"], 1);
    // No recovery copy is made in a dry run, and the member is kept as an empty text so that the
    // shape of the result does not change.
    EXPECT_EQ(result["bundles"][0]["recovery"], "");
    EXPECT_TRUE(has_event(result, "Bundle would move to Attention: B.pdf - "
                                  "AI Set boundaries do not safely cover every Bundle page."));
    // The event must not say that a Set was filed, since a reader of the list would look for a
    // file that was never written.
    EXPECT_FALSE(has_event(result, "Set 1: Filed - " + result["bundles"][0]["sets"][0]["destination"].get<std::string>()));
    EXPECT_EQ(archive.snapshot(), before);
    EXPECT_FALSE(path_exists(archive.log_path()));
    EXPECT_FALSE(path_exists(archive.progress_path()));
    EXPECT_TRUE(audit_rows(archive.database()).empty());
    // The two AI calls are not recorded either: a dry run leaves the database as it is, just like
    // the files.
    EXPECT_EQ(usage_rows(archive.database()), 0);
}

// Each refusal comes before the run has begun its work, so in each case the files are unchanged,
// no audit event is written and no AI call is made. This differs from a run that fails later,
// which leaves a failed event.
TEST_F(LiveRun, RefusalsChangeNothing) {
    LiveArchive archive;
    archive.add_bundle("A.pdf", 1);
    archive.set({{"cutover_state", "rolled_back"}});
    auto before = archive.snapshot();
    try {
        run_live_processor(archive.database());
        ADD_FAILURE() << "ran without a live cutover";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "Ravlo production processing is not active.");
    }
    archive.set({{"cutover_state", "live"}});
    // A fresh lock held by someone else.
    const fs::path lock = archive.root() / ".ravlo-operation.lock";
    // The start time is the current time, so the lock cannot be taken for a stale one and cleared
    // away.
    const Json record{{"host", "OTHER-PC"},         {"operation", "Delete Attention PDF"},
                      {"owner", "Ravlo user bob"},   {"process_id", 4242},
                      {"protocol", 1},               {"started_at", utc_now_text()},
                      {"token", std::string(32, 'a')}};
    std::ofstream(lock) << json_text(record, JsonStyle::Indented);
    before = archive.snapshot();
    try {
        run_live_processor(archive.database());
        ADD_FAILURE() << "ran under another holder's lock";
    } catch (const std::exception& error) {
        // The message is put together from the lock's owner, operation and start time, so the user
        // learns whom to wait for.
        EXPECT_EQ(std::string(error.what()), "Archive is locked by Ravlo user bob: Delete Attention PDF (started " +
                                                 record["started_at"].get<std::string>() + ")");
    }
    EXPECT_EQ(archive.snapshot(), before);
    // A dry run takes the lock too.
    EXPECT_THROW(run_live_processor(archive.database(), "scheduled-task", true), OperationLockBusy);
    EXPECT_EQ(archive.snapshot(), before);
    EXPECT_TRUE(audit_rows(archive.database()).empty());
    EXPECT_EQ(server.request_count(), 0u);

    fs::remove(lock);
    before = archive.snapshot();
    // Gives the text of whatever the run throws. If it does not throw, the returned "no error"
    // fails the comparison at the call and shows what happened.
    auto refusal = [&]() -> std::string {
        try {
            run_live_processor(archive.database());
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    };
    // A Waiting folder that cannot be listed (a file in its place).
    fs::rename(archive.scanned(), archive.root() / "scanned.moved");
    std::ofstream(archive.scanned()) << "not a folder";
    // Only the path is looked for, because the rest of the message comes from the file system and
    // its wording may vary.
    EXPECT_NE(refusal().find(archive.scanned().string()), std::string::npos);
    fs::remove(archive.scanned());
    fs::rename(archive.root() / "scanned.moved", archive.scanned());
    EXPECT_EQ(archive.snapshot(), before);
    EXPECT_TRUE(audit_rows(archive.database()).empty());

    archive.database().run([](Connection& connection) {
        return connection.execute("UPDATE processing_profiles SET status = 'retired'");
    });
    EXPECT_EQ(refusal(), "No approved locked Processing Profile is available.");
    archive.set({{"progress_path", ""}});
    // The profile is still retired here, yet the refusal names the setting: the configured paths
    // are checked before the profile.
    EXPECT_EQ(refusal(), "Setting progress_path is not configured.");
    EXPECT_EQ(archive.snapshot(), before);
    EXPECT_TRUE(audit_rows(archive.database()).empty());
}

// Reporting a failure can itself fail. Neither the log that cannot be written nor the lock that
// has vanished may replace the error that ended the run, and the audit event is written in spite
// of both.
TEST_F(LiveRun, FailureKeepsTheOriginalErrorWhenLogAndLockFailToo) {
    LiveArchive archive;
    archive.add_bundle("A.pdf", 1);
    try {
        run_live_processor(archive.database(), "scheduled-task", false, [&](const std::string& message, int, int) {
            if (!message.starts_with("Ravlo production run started")) return;
            // The log becomes unwritable and the lock file vanishes before the failure.
            fs::remove(archive.log_path());
            // A folder in the place of the log file makes each later attempt to open it for
            // writing fail, whatever rights the test runs with.
            fs::create_directories(archive.log_path());
            fs::remove(archive.root() / ".ravlo-operation.lock");
            // An exception from the callback is not tied to a Bundle, so it ends the whole run and
            // comes out to the caller.
            throw RuntimeFailure("progress consumer failed");
        });
        ADD_FAILURE() << "the run did not fail";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "progress consumer failed");
    }
    const auto rows = audit_rows(archive.database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "failed");
    EXPECT_EQ(rows[0].details["error"], "progress consumer failed");
    EXPECT_TRUE(rows[0].details["operation_id"].is_string());
    EXPECT_TRUE(path_exists(archive.scanned() / "A.pdf"));
}

// Makes the store refuse new rows of `table` that meet `condition` (an SQL test on NEW)
// with the error "<table> store refused".
void refuse_inserts(const Database& database, const std::string& table, const std::string& condition) {
    database.run([&](Connection& connection) {
        // The trigger name contains the table name, so one database can hold a trigger for each
        // table. RAISE(ABORT) undoes the insert and hands its text back as the error that the
        // tests look for.
        connection.exec_script(fmt::format(
            "CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} WHEN {1} BEGIN SELECT RAISE(ABORT, '{0} store refused'); END",
            table, condition));
        return 0;
    });
}

// Takes the condition so that one kind of event can be refused while the others are still written,
// for example by NEW.category.
void refuse_audit_events(const Database& database, const std::string& condition) {
    refuse_inserts(database, "audit_events", condition);
}

// The closing audit event fails after the run filed everything: the run keeps its true
// result, which names the missing event, and the log does not call the run failed.
TEST_F(LiveRun, RunAuditThatCannotBeWrittenIsReportedWithTheResult) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("A.pdf", 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    // Only the closing event is refused. The run has finished its files by then, so there is
    // nothing to undo and the loss can only be reported.
    refuse_audit_events(archive.database(), "NEW.action = 'Run Ravlo Processor'");
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["filed_sets"], 1);
    ASSERT_EQ(result["record_failures"].size(), 1u);
    const std::string failure = result["record_failures"][0];
    EXPECT_TRUE(failure.starts_with("Audit event \"Run Ravlo Processor\" could not be written: ")) << failure;
    EXPECT_NE(failure.find("audit_events store refused"), std::string::npos) << failure;
    const auto lines = split_lines(slurp(archive.log_path()));
    ASSERT_GE(lines.size(), 2u);
    // The closing line was logged before the audit event was tried, so the failure comes after it
    // as the last line of the log.
    EXPECT_TRUE(lines[lines.size() - 2].substr(35).starts_with("Ravlo run complete: 1 Bundle(s)")) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back().substr(35), failure);
    EXPECT_EQ(slurp(archive.log_path()).find("Ravlo production run failed"), std::string::npos);
    EXPECT_TRUE(audit_rows(archive.database()).empty());
    EXPECT_FALSE(path_exists(bundle));
    EXPECT_FALSE(path_exists(archive.root() / ".ravlo-operation.lock"));
}

// The run checks that the lock still carries its own token. With another token in the file it may
// no longer claim success, and it must not delete a lock that now belongs to someone else.
TEST_F(LiveRun, LockTakenOverDuringTheRunFailsItAndIsLeftToItsHolder) {
    LiveArchive archive;
    const fs::path lock = archive.root() / ".ravlo-operation.lock";
    std::string foreign;
    try {
        run_live_processor(archive.database(), "scheduled-task", false, [&](const std::string& message, int, int) {
            // The closing message is the last point at which the callback runs, so the lock
            // changes hands after the work and before the release.
            if (!message.starts_with("Ravlo run complete")) return;
            Json record = Json::parse(slurp(lock));
            // All other members stay as they were, so the token alone decides who owns the lock.
            record["token"] = std::string(32, 'b');
            foreign = json_text(record, JsonStyle::Indented);
            write_file_atomic(lock, foreign);
        });
        ADD_FAILURE() << "the run did not fail";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Archive operation lock ownership changed");
    }
    EXPECT_EQ(slurp(lock), foreign);
    const auto rows = audit_rows(archive.database());
    // One event only: the run must not be recorded as a success first and then as failed.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "failed");
    EXPECT_EQ(rows[0].details["error"], "Archive operation lock ownership changed");
}

// The Bundle went whole to Attention; its audit event fails: it still counts as completed
// with one Attention, and the result names the missing event.
TEST_F(LiveRun, BundleWhoseAttentionAuditFailsStaysCompleted) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("U.pdf", 2);
    const std::string original = sha256_file(bundle);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));  // page 2 uncovered
    // Refuses the event for the moved Bundle and lets the closing one through, so the audit ends
    // up with one row although two were due.
    refuse_audit_events(archive.database(), "NEW.category = 'attention'");
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["total"], 1);
    EXPECT_EQ(result["completed"], 1);
    // The Bundle has already left the Waiting folder, so counting it as failed would send people
    // looking for a file that is not there.
    EXPECT_EQ(result["failed"], 0);
    EXPECT_EQ(result["attention_sets"], 1);
    ASSERT_EQ(result["bundles"].size(), 1u);
    EXPECT_TRUE(result["bundles"][0].contains("bundle_attention"));
    ASSERT_EQ(result["record_failures"].size(), 1u);
    EXPECT_NE(result["record_failures"][0].get<std::string>().find("Route Unsafe Bundle to Attention"),
              std::string::npos);
    EXPECT_EQ(sha256_file(archive.attention() / "U.pdf"), original);
    const Json progress = Json::parse(slurp(archive.progress_path()));
    EXPECT_EQ(progress["processed"], Json::array({"U.pdf"}));
    EXPECT_EQ(progress["failed"], Json::array());
    const auto rows = audit_rows(archive.database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "success");  // the closing event
}

// The callback throws on the message for B2, after B1 is complete. Unlike an AI error, which fails
// one Bundle, this ends the run, and progress.json must show where.
TEST_F(LiveRun, RunBrokenOffInsideABundleLeavesItsNameAndTheRestPending) {
    LiveArchive archive;
    for (const char* name : {"B1.pdf", "B2.pdf", "B3.pdf"}) archive.add_bundle(name, 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    EXPECT_THROW(run_live_processor(archive.database(), "scheduled-task", false,
                                    [](const std::string& message, int, int) {
                                        if (message == "Processing: B2.pdf") throw RuntimeFailure("broken off");
                                    }),
                 RuntimeFailure);
    const Json progress = Json::parse(slurp(archive.progress_path()));
    // The Bundle in hand is named in stopped_at and also stays first in pending, since nothing of
    // it was filed.
    EXPECT_EQ(progress["stopped_at"], "B2.pdf");
    EXPECT_EQ(progress["pending"], Json::array({"B2.pdf", "B3.pdf"}));
    EXPECT_EQ(progress["processed"], Json::array({"B1.pdf"}));
    EXPECT_TRUE(path_exists(archive.scanned() / "B2.pdf"));
    EXPECT_FALSE(path_exists(archive.root() / ".ravlo-operation.lock"));
    EXPECT_EQ(split_lines(slurp(archive.log_path())).back().substr(35), "Ravlo production run failed: broken off");
}

// The search index can be rebuilt from the files, so a failure there is reported as an event and
// does not turn a filed Bundle into a failed one.
TEST_F(LiveRun, IndexRefreshFailureLeavesTheBundleCompleted) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("I.pdf", 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "3", "3")}));
    // The condition 1 is true for each row, so no document can be added to the index at all.
    refuse_inserts(archive.database(), "archive_documents", "1");
    const Json result = run_live_processor(archive.database());
    EXPECT_EQ(result["status"], "complete");
    EXPECT_EQ(result["completed"], 1);
    EXPECT_EQ(result["filed_sets"], 1);
    const auto list = events(result);
    const auto refresh = std::find_if(list.begin(), list.end(), [](const std::string& event) {
        return event.starts_with("Filed successfully; archive search index needs refresh: ");
    });
    ASSERT_NE(refresh, list.end());
    EXPECT_NE(refresh->find("archive_documents store refused"), std::string::npos) << *refresh;
    EXPECT_TRUE(fs::is_regular_file(archive.sorted() / "Acme" / "2026" / "August" / "Job3_Invoice3.pdf"));
    EXPECT_FALSE(path_exists(bundle));
}

// The provider name is checked only once the run has begun, so this is a failed run with an audit
// event and a log line, and not one of the silent refusals. The lock still has to be released.
TEST_F(LiveRun, ProviderThatCannotBeBuiltFailsTheRun) {
    LiveArchive archive;
    archive.set({{"ai_provider", "nonsense"}});
    archive.add_bundle("A.pdf", 1);
    EXPECT_THROW(run_live_processor(archive.database()), std::exception);
    const auto rows = audit_rows(archive.database());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, "failed");
    EXPECT_FALSE(path_exists(archive.root() / ".ravlo-operation.lock"));
    EXPECT_TRUE(slurp(archive.log_path()).find("Ravlo production run failed: ") != std::string::npos);
}

// The file comes from an older program and has two members that this one does not use. They keep
// their values and places, and the three absent members are added after them.
TEST_F(LiveRun, LegacyProgressMembersSurviveARun) {
    LiveArchive archive;
    std::ofstream(archive.progress_path())
        << R"({"sorter_version": "3.1", "processed": ["old.pdf"], "failed": [], "extra": [1, 2]})";
    archive.add_bundle("N.pdf", 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));
    run_live_processor(archive.database());
    const Json progress = Json::parse(slurp(archive.progress_path()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : progress.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"sorter_version", "processed", "failed", "extra", "pending", "last_run",
                                              "stopped_at"}));
    EXPECT_EQ(progress["sorter_version"], "3.1");
    // The new name is added to the list; what earlier runs had processed is kept.
    EXPECT_EQ(progress["processed"], Json::array({"old.pdf", "N.pdf"}));
}

// The name is free when the run plans and is taken just before the second copy gets it. The rename
// must fail rather than replace the file, and the Bundle's first copy is then removed so that no
// half-filed Bundle remains.
TEST_F(LiveRun, DestinationThatAppearsDuringFilingIsNeverOverwritten) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("D.pdf", 2);
    const std::string original = sha256_file(bundle);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1"), answer_set(2, 2, "Acme", "2", "2")}));
    const fs::path second = archive.sorted() / "Acme" / "2026" / "August" / "Job2_Invoice2.pdf";
    set_fault_hook([&](std::string_view step) {
        // The step fires when the temporary copy is written but has not yet taken its final name,
        // the last moment at which another program can get in first.
        if (step == "verified_copy.rename " + second.string()) std::ofstream(second) << "someone else's file";
    });
    const Json result = run_live_processor(archive.database());
    set_fault_hook(nullptr);
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(slurp(second), "someone else's file");
    EXPECT_FALSE(path_exists(second.parent_path() / "Job1_Invoice1.pdf"));  // the first copy was undone
    EXPECT_EQ(sha256_file(bundle), original);
    // The usage is recorded although the Bundle failed, because the call had its cost before the
    // filing began.
    EXPECT_EQ(usage_rows(archive.database()), 1);  // the AI call is recorded all the same
    EXPECT_TRUE(hidden_temporaries(archive.root()).empty());
}

// The same race as for a filed Set, but for a Bundle that moves whole: the file put there by hand
// stays, and the Bundle remains in the Waiting folder.
TEST_F(LiveRun, AttentionNameTakenDuringTheMoveIsNeverOverwritten) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("U.pdf", 2);
    const std::string original = sha256_file(bundle);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1")}));  // page 2 uncovered
    const fs::path target = archive.attention() / "U.pdf";
    set_fault_hook([&](std::string_view step) {
        if (step == "verified_copy.rename " + target.string()) std::ofstream(target) << "a scan put there by hand";
    });
    const Json result = run_live_processor(archive.database());
    set_fault_hook(nullptr);
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(slurp(target), "a scan put there by hand");
    EXPECT_EQ(sha256_file(bundle), original);
    EXPECT_TRUE(audit_rows(archive.database()).back().details["failed"] == 1);
    EXPECT_TRUE(hidden_temporaries(archive.root()).empty());
}

// The Bundle changes after its Set was filed and just before it is removed. Deleting it would lose
// the new three-page scan, so it is kept, and the Set cut from the old contents is taken back.
TEST_F(LiveRun, BundleRewrittenDuringFilingIsKept) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("R.pdf", 1);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "6", "6")}));
    set_fault_hook([&](std::string_view step) {
        if (step == "live.bundle_removal " + bundle.string()) test::write_numbered_pdf(bundle, 3);
    });
    const Json result = run_live_processor(archive.database());
    set_fault_hook(nullptr);
    EXPECT_EQ(result["failed"], 1);
    EXPECT_EQ(pdf_page_count(bundle), 3);
    EXPECT_FALSE(path_exists(archive.sorted() / "Acme" / "2026" / "August" / "Job6_Invoice6.pdf"));
}

// The contents change between the AI's answer and the filing. The page count still fits the
// ranges, so only a comparison of the contents can show that the names now belong to other pages.
TEST_F(LiveRun, BundleRewrittenAfterTheAnalysisIsNotFiled) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("W.pdf", 2);
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "1", "1"), answer_set(2, 2, "Acme", "2", "2")}));
    // Same page count, other pages: the names read by the AI no longer fit them.
    const std::string rewritten = pdf_extract_pages(bundle, {2, 1});
    // The step comes once for each cut, and the flag limits the rewrite to the first one.
    bool done = false;
    set_fault_hook([&](std::string_view step) {
        if (!done && step.starts_with("live.cut ")) {
            done = true;
            write_file_atomic(bundle, rewritten);
        }
    });
    const Json result = run_live_processor(archive.database());
    set_fault_hook(nullptr);
    // The Bundle counts neither as failed nor as completed: it is treated like one that was not
    // ready and waits for the next run.
    EXPECT_EQ(result["failed"], 0);
    EXPECT_EQ(result["completed"], 0);
    EXPECT_TRUE(has_event(result, "Not ready, left in scanned for the next run: W.pdf - Changed since it was listed"));
    EXPECT_EQ(slurp(bundle), rewritten);
    EXPECT_EQ(usage_rows(archive.database()), 1);  // the AI call that was paid for
    EXPECT_FALSE(path_exists(archive.sorted() / "Acme"));
    EXPECT_TRUE(hidden_temporaries(archive.root()).empty());
}

// The marker is removed after the Bundle. When that fails the original is already gone, so the
// filed Set must stay; undoing it would leave the pages only in recovery.
TEST_F(LiveRun, MarkerRemovalFailureKeepsTheFiling) {
    LiveArchive archive;
    const fs::path bundle = archive.add_bundle("M.pdf", 1);
    const fs::path marker = manual_set_marker(bundle);
    std::ofstream(marker) << "{}";
    server.push_anthropic_text(bundle_answer({answer_set(1, 1, "Acme", "5", "5")}));
    set_fault_hook([&](std::string_view step) {
        if (step.starts_with("live.marker_removal")) throw RuntimeFailure("marker is busy");
    });
    const Json result = run_live_processor(archive.database());
    set_fault_hook(nullptr);
    // The Bundle is reported as failed to draw attention to the marker, though its Set is filed. A
    // failed count therefore does not prove that nothing was filed.
    EXPECT_EQ(result["failed"], 1);
    EXPECT_FALSE(path_exists(bundle));
    EXPECT_TRUE(fs::is_regular_file(archive.sorted() / "Acme" / "2026" / "August" / "Job5_Invoice5.pdf"));
    EXPECT_NE(result["bundles"][0]["error"].get<std::string>().find("marker is busy"), std::string::npos);
    // The filed Set is logged and indexed all the same.
    const fs::path filed = archive.sorted() / "Acme" / "2026" / "August" / "Job5_Invoice5.pdf";
    EXPECT_TRUE(has_event(result, "Set 1: Filed - " + filed.string()));
    const auto indexed = archive.database().run([](Connection& connection) {
        return connection.query("SELECT path FROM archive_documents").size();
    });
    EXPECT_EQ(indexed, 1u);
}

// Every file step of a run fails in turn; after each, every Bundle is whole in the Waiting
// folder or in recovery, nothing that existed was changed, and no in-progress file is left.
TEST_F(LiveRun, FaultAtEveryFileStepLosesNothing) {
    LiveArchive archive;
    const fs::path a = archive.add_bundle("A.pdf", 4);
    std::ofstream(manual_set_marker(archive.add_bundle("B.pdf", 2))) << "{}";
    const fs::path c = archive.add_bundle("C.pdf", 2);
    // This name is the destination of one of A's Sets, so each run also meets a collision, and the
    // loop below can check that the file there is never changed.
    const fs::path existing = archive.sorted() / "Acme" / "2026" / "August" / "Job9_Invoice9.pdf";
    fs::create_directories(existing.parent_path());
    test::write_numbered_pdf(existing, 2);
    std::map<std::string, std::string> bundles;  // name -> SHA-256
    for (const auto& path : {a, archive.scanned() / "B.pdf", c}) bundles[path.filename().string()] = sha256_file(path);
    const auto before = archive.snapshot();
    // The untouched copy lies beside the archive and not in it, because the archive's root is
    // deleted before each run.
    const fs::path pristine = archive.root().parent_path() / "pristine";
    fs::copy(archive.root(), pristine, fs::copy_options::recursive);

    // Each run gets the archive as it was and a provider with the same three answers.
    auto run = [&](const FaultHook& hook) {
        fs::remove_all(archive.root());
        fs::copy(pristine, archive.root(), fs::copy_options::recursive);
        // Copied files get a new modification time and would count as still being scanned, so the
        // Bundles are made five minutes old again.
        for (const char* name : {"A.pdf", "B.pdf", "C.pdf"})
            fs::last_write_time(archive.scanned() / name, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        // A new server for each run: a run that broke off may leave answers unused, and with a
        // shared queue these would go to the wrong Bundle in the next one.
        FakeAiServer provider;
        ScopedAiEnvironment scope(provider);
        // A has one Set to file, one without a job number and one that collides with the existing
        // Job9 file. Together with B's single Set that makes two filed Sets, while C covers only
        // the first of its two pages and moves whole.
        provider.push_anthropic_text(bundle_answer({answer_set(1, 2, "Acme", "1", "1"),
                                                    answer_set(3, 3, "Acme", "2", ""),
                                                    answer_set(4, 4, "Acme", "9", "9")}));
        provider.push_anthropic_text(bundle_answer({answer_set(1, 2, "Beta", "3", "3")}));
        provider.push_anthropic_text(bundle_answer({answer_set(1, 1, "Gamma", "4", "4")}));  // unsafe: whole Bundle
        set_fault_hook(hook);
        // Either the result or the error text is filled, which lets the caller tell a run that
        // went on from one that broke off.
        std::optional<Json> result;
        std::string error;
        try {
            result = run_live_processor(archive.database());
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        set_fault_hook(nullptr);
        return std::make_pair(result, error);
    };

    std::vector<std::string> steps;
    {
        // The first run has no fault and only notes the steps. The names are copied into strings,
        // because the view passed to the hook need not outlive the call.
        auto [result, error] = run([&](std::string_view step) { steps.emplace_back(step); });
        ASSERT_TRUE(result) << error;
        ASSERT_EQ((*result)["status"], "complete") << result->dump(2);
        EXPECT_EQ((*result)["filed_sets"], 2);
    }
    // The steps include the cut, the recovery copy, each Set copy and its rename, the Bundle
    // and marker removals and the progress.json rewrite.
    for (const std::string& kind :
         {std::string("live.cut"), "verified_copy.write " + archive.recovery().string(),
          "verified_copy.write " + archive.sorted().string(), "verified_copy.write " + archive.attention().string(),
          std::string("verified_copy.rename"), std::string("live.bundle_removal"), std::string("live.marker_removal"),
          "write_file_atomic " + archive.progress_path().string()}) {
        // Guards the loop below: if a kind of step vanished from the list, its faults would go
        // untested without any other sign.
        EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const std::string& s) { return s.starts_with(kind); }))
            << kind;
    }

    // Steps are chosen by position and not by name, since names that contain the recovery path
    // change with each run's operation id. Three Bundles with the same answers give the same
    // sequence up to the fault.
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE(steps[index]);
        std::size_t seen = 0;
        auto [result, error] = run([&](std::string_view step) {
            // The counter passes the index once, so exactly one step fails. The steps after it
            // work again, including those that undo copies or release the lock.
            if (seen++ == index) throw RuntimeFailure(fmt::format("injected fault at {}", step));
        });
        // Either a Bundle failed (the run goes on), a log line after the work could not be
        // written (the result says so), or the run itself failed with the fault.
        if (result) {
            EXPECT_TRUE((*result)["failed"].get<int>() >= 1 || result->contains("record_failures")) << result->dump(2);
        } else {
            EXPECT_TRUE(error.starts_with("injected fault at ")) << error;
        }
        const auto after = archive.snapshot();
        for (const auto& [name, sha] : bundles) {
            // A Bundle counts as whole if its bytes are still in the Waiting folder or in a
            // recovery copy of the same name from this run. Matching by digest rules out a file
            // that is present but cut short.
            bool whole = after.count("scanned/" + name) && after.at("scanned/" + name) == sha;
            for (const auto& [path, digest] : after)
                if (path.starts_with("recovery/live_processing/") && path.ends_with("/" + name) && digest == sha)
                    whole = true;
            EXPECT_TRUE(whole) << name;
        }
        for (const auto& [path, sha] : before) {
            // The Waiting folder and the logs are left out, because a run is meant to change them.
            // Everything else that existed before must still be there with the same digest.
            if (path.starts_with("scanned/") || path.starts_with("ravlo_logs/")) continue;
            ASSERT_TRUE(after.count(path)) << path;
            EXPECT_EQ(after.at(path), sha) << path;
        }
        EXPECT_EQ(hidden_temporaries(archive.root()), std::vector<std::string>{});
        // Only a failed release itself may leave the lock behind (it then goes stale).
        if (!steps[index].starts_with("operation_lock.release")) {
            EXPECT_FALSE(path_exists(archive.root() / ".ravlo-operation.lock"));
        }
    }
}

}  // namespace
}  // namespace ravlo
