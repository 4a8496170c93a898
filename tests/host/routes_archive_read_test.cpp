// The archive read routes over a real host on loopback: a real archive tree with MuPDF
// PDFs, the session rule, the query limits, the reply members and their order, the
// archive browser's and the preview's refusals, and the search index's 503.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "engine/archive/operation_lock.h"
#include "support/files.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/test_host.h"
#include "host/folder_merge.h"
#include "host/host.h"
#include "support/http_client.h"
#include "support/sqlite.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lists the member names in iteration order, so comparing with a literal vector fails on a
// missing, an extra or a reordered member alike. The expected lists below are not alphabetical, so
// the tests need a Json type that keeps the order of the reply.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Pulls one text member out of each item. at() throws when the member is absent, so a malformed
// item fails the test instead of slipping through as an empty string. Callers also pass "action",
// "name" and "type" to reuse it for other lists.
std::vector<std::string> paths_of(const Json& items, const char* member = "path") {
    std::vector<std::string> paths;
    for (const Json& item : items) paths.push_back(item.at(member).get<std::string>());
    return paths;
}

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte preview comparison
// needs. A file that cannot be opened gives an empty string, not an exception.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ArchiveReadRoutes : public ::testing::Test {
protected:
    // Gives each test its own host with an archive already configured. Tests about a host without
    // an archive build a second TestHost instead of undoing this one.
    ArchiveReadRoutes() : root_(host_.make_archive()) {}

    // The path is relative to the archive root, and the full path comes back for comparison with
    // replies. A different page count or first number gives a file other contents, which the
    // checksum tests depend on.
    fs::path pdf(const std::string& relative, int pages = 1, int first = 1) const {
        return make_numbered_pdf(root_ / relative, pages, first);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value: a wrong status
    // is reported with the reply body, and the caller still receives whatever was parsed.
    Json ok(const std::string& path) const {
        const HttpResponse response = host_.get(path);
        EXPECT_EQ(response.status, 200) << path << ": " << response.body;
        return reply_json(response);
    }
    // Encodes the value but not the name, so the name must be plain letters. The encoding is what
    // lets blanks, slashes and even a null character reach the route intact.
    static std::string with_query(const std::string& route, const std::string& name, const std::string& value) {
        return route + "?" + name + "=" + form_encode(value);
    }
    // Writes a completed filing straight into the database, without moving a file. The path
    // columns stay empty, so the area and the checksum in details_json are all that ties the row
    // to a source document.
    void record_filing(const std::string& area, const std::string& checksum) const {
        // Static, so successive calls give op-1, op-2 and so on, and two filings recorded in one
        // test never share an operation id.
        static int count = 0;
        Json details = Json::object();
        details["source_area"] = area;
        details["source_checksum"] = checksum;
        details["completed_at"] = "2026-12-01T10:00:00+00:00";
        host_.database().run([&](Connection& connection) {
            connection.insert(
                "INSERT INTO attention_resolutions (operation_id, occurred_at, username, action, source_path, "
                "target_path, destination_path, recovery_folder, details_json) VALUES (?, ?, 'u', 'append', '', "
                "'', '', '', ?)",
                {"op-" + std::to_string(++count), "2026-12-01T10:00:00+00:00", details.dump()});
        });
    }

    // Must stay ahead of root_: members are built in declaration order, and root_ is initialised
    // by a call on this host.
    TestHost host_;
    fs::path root_;
};

// The session test requests these without parameters and expects 200 once signed in; preview is
// the exception and gets a path there. A route added here must answer a bare GET or receive
// similar treatment in that loop.
const char* const READ_ROUTES[] = {
    "/api/v1/dashboard",        "/api/v1/waiting",          "/api/v1/attention",
    "/api/v1/audit",            "/api/v1/quarantine",       "/api/v1/operation-lock",
    "/api/v1/customer-folders", "/api/v1/merge-recoveries", "/api/v1/archive/search",
    "/api/v1/archive/paths",    "/api/v1/follow-up/sources", "/api/v1/archive/children",
    "/api/v1/archive/live-search", "/api/v1/preview",
};

TEST_F(ArchiveReadRoutes, EveryRouteNeedsASignedInSession) {
    // Preview needs a real file, or the signed-in request at the end of the loop could not answer
    // 200.
    const fs::path archived = pdf("sorted/Acme/Job1_Invoice1.pdf");
    // Counted before the requests, so that whatever the fixture itself has audited does not
    // disturb the comparison at the end.
    const std::size_t events_before = list_audit_events(host_.database()).size();
    for (const char* route : READ_ROUTES) {
        std::string path = route;
        if (path == "/api/v1/preview") path = with_query(path, "path", archived.string());
        // One caller sends an empty token and the other a token the host never issued. Both must
        // get the same status and body, so the reply does not tell the two cases apart.
        for (const std::string& token : {std::string(), std::string("not-a-session-token")}) {
            const HttpResponse response = host_.get(path, token);
            EXPECT_EQ(response.status, 401) << path << " token '" << token << "'";
            EXPECT_EQ(reply_json(response), Json::parse(R"({"error":"Authentication required"})")) << path;
        }
        // The same path succeeds with the host's own session, which shows that the 401 replies
        // came from the session check and not from the path or its parameters.
        EXPECT_EQ(host_.get(path).status, 200) << path;
    }
    // Reading audits nothing.
    EXPECT_EQ(list_audit_events(host_.database()).size(), events_before);
}

TEST_F(ArchiveReadRoutes, DashboardAddsTheFolderSimilarityCountWithIgnoredPairsApplied) {
    pdf("scanned/bundle-1.pdf");
    pdf("scanned/bundle-2.pdf");
    pdf("attention/odd.pdf");
    // Two names one letter apart make the similar pair; Zenith Paper adds to the customer count
    // without resembling either.
    fs::create_directories(root_ / "sorted" / "Acme Builders");
    fs::create_directories(root_ / "sorted" / "Acme Builder");
    fs::create_directories(root_ / "sorted" / "Zenith Paper");

    Json dashboard = ok("/api/v1/dashboard");
    EXPECT_EQ(keys_of(dashboard),
              (std::vector<std::string>{"nas_connected", "waiting_count", "attention_count", "customer_count",
                                        "quarantine_count", "task_status", "host_name", "last_run",
                                        "processed_total", "failed_total", "folder_merge_attention_count"}));
    EXPECT_EQ(dashboard["waiting_count"], 2);
    EXPECT_EQ(dashboard["attention_count"], 1);
    EXPECT_EQ(dashboard["customer_count"], 3);
    const Json folders = ok("/api/v1/customer-folders");
    EXPECT_EQ(keys_of(folders),
              (std::vector<std::string>{"items", "count", "root", "similarity_count", "ignored_count"}));
    EXPECT_EQ(folders["count"], 3);
    // Stops the test if no similarity was found. With zero on both sides the equality below would
    // hold without proving that the dashboard runs the comparison.
    ASSERT_GE(folders["similarity_count"].get<int>(), 1);
    EXPECT_EQ(dashboard["folder_merge_attention_count"], folders["similarity_count"]);

    // The pair is ignored in the database while both folders stay on disk, so the fall to 0 can
    // come only from the ignore list being applied to the dashboard count.
    ignore_folder_similarities(host_.database(), {FolderPair{"Acme Builders", "Acme Builder"}}, TEST_HOST_USERNAME);
    dashboard = ok("/api/v1/dashboard");
    EXPECT_EQ(dashboard["folder_merge_attention_count"], 0);
    EXPECT_EQ(ok("/api/v1/customer-folders")["ignored_count"], 1);
}

TEST_F(ArchiveReadRoutes, DashboardCountFollowsEveryChangeOfTheFoldersAndComparesOnlyAfterOne) {
    const fs::path sorted = root_ / "sorted";
    for (const char* name : {"Acme Builders", "Zenith Paper", "Harbour Foods"}) fs::create_directories(sorted / name);
    // Held by reference, so computations() shows the live counter of the running server. The test
    // looks only at differences of that counter.
    const FolderSuggestionCache& cache = host_.server().folder_suggestions;
    // One change and what must be true after it. The steps build on each other, so moving or
    // removing one shifts the expected counts of those that follow.
    struct Step {
        const char* what;
        std::function<void()> change;
        int customers;  // folders directly in the archive, links to folders included
        int similar;    // the expected folder_merge_attention_count
        // Whether the first dashboard read after the change must run a new comparison. False means
        // the kept result has to serve.
        bool compares;
    };
    // Similar counts pairs, not folders. Acme Builders with Acme Builder is 1 pair; adding Acme
    // Build makes three names that all resemble each other, so 3 pairs; renaming it to Quarry
    // Stone leaves 1 again. The first step compares although nothing changed, because no result is
    // kept yet.
    const std::vector<Step> steps = {
        {"no similar names", [] {}, 3, 0, true},
        {"read again", [] {}, 3, 0, false},
        {"a similar folder appears", [&] { fs::create_directories(sorted / "Acme Builder"); }, 4, 1, true},
        {"another one", [&] { fs::create_directories(sorted / "Acme Build"); }, 5, 3, true},
        {"read again", [] {}, 5, 3, false},
        {"a folder renamed away from the others",
         [&] { fs::rename(sorted / "Acme Build", sorted / "Quarry Stone"); }, 5, 1, true},
        {"a folder becomes a link: counted, never compared",
         [&] {
             // The folder has to go first, since a link cannot be created under a name in use.
             // fs::remove takes a directory only when it is empty, as this one is.
             fs::remove(sorted / "Acme Builder");
             // The link keeps the name Acme Builder, so the customer count stays at 5. Its name
             // would still match Acme Builders if links took part in the comparison, which is why
             // 0 is expected.
             fs::create_directory_symlink(sorted / "Zenith Paper", sorted / "Acme Builder");
         },
         5, 0, true},
        {"the folder is back", [&] {
             // Removes the link itself and leaves its target, Zenith Paper, in place. Otherwise
             // the count could not return to 5.
             fs::remove(sorted / "Acme Builder");
             fs::create_directories(sorted / "Acme Builder");
         }, 5, 1, true},
        {"the pair ignored",
         [&] {
             // Nothing on disk changes in this step. A cache that watched the folder names alone
             // would go on answering 1.
             ignore_folder_similarities(host_.database(), {FolderPair{"Acme Builders", "Acme Builder"}},
                                        TEST_HOST_USERNAME);
         },
         5, 0, true},
        {"a PDF beside the folders changes nothing", [&] { pdf("sorted/loose.pdf"); }, 5, 0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Runs before the counter is read, so the difference below covers just the two requests of
        // this step.
        step.change();
        const std::size_t before = cache.computations();
        const Json dashboard = ok("/api/v1/dashboard");
        EXPECT_EQ(dashboard["customer_count"], step.customers);
        EXPECT_EQ(dashboard["folder_merge_attention_count"], step.similar);
        EXPECT_EQ(cache.computations() - before, step.compares ? 1u : 0u);
        // The folder list answers the same count, from the same kept comparison.
        EXPECT_EQ(ok("/api/v1/customer-folders")["similarity_count"], step.similar);
        // The starting value is still the one from before the dashboard request, so 1 here means
        // one comparison for both requests together.
        EXPECT_EQ(cache.computations() - before, step.compares ? 1u : 0u);
    }
}

TEST_F(ArchiveReadRoutes, DashboardWithoutArchiveGivesNullCounts) {
    // The fixture's own host already has an archive, so the unconfigured case needs a fresh one.
    TestHost bare;
    const HttpResponse response = bare.get("/api/v1/dashboard");
    ASSERT_EQ(response.status, 200) << response.body;
    const Json dashboard = reply_json(response);
    EXPECT_FALSE(dashboard["nas_connected"].get<bool>());
    EXPECT_TRUE(dashboard["waiting_count"].is_null());
    // Checks only that the member is present. Clients can rely on finding it even when no archive
    // is configured; its value is left open here.
    EXPECT_TRUE(dashboard.contains("folder_merge_attention_count"));
}

TEST_F(ArchiveReadRoutes, WaitingAndAttentionListsCarryACount) {
    const fs::path older = pdf("scanned/older.pdf");
    // Moves the file an hour back so the two modification times clearly differ. The list is
    // expected newest first, and files written moments apart would make that order a matter of
    // clock resolution.
    fs::last_write_time(older, fs::file_time_type::clock::now() - 1h);
    const fs::path newer = pdf("scanned/newer.pdf");
    const fs::path a = pdf("attention/b-second.pdf");
    // Lies in a subfolder, so finding it shows that the Attention list goes below the top level.
    // Sorting by whole path would put b-second.pdf ahead of deep/A-first.pdf; the expected order
    // is the other way round.
    const fs::path b = pdf("attention/deep/A-first.pdf");

    const Json waiting = ok("/api/v1/waiting");
    EXPECT_EQ(keys_of(waiting), (std::vector<std::string>{"items", "count"}));
    EXPECT_EQ(paths_of(waiting["items"]), (std::vector<std::string>{newer.string(), older.string()}));
    EXPECT_EQ(waiting["count"], 2);
    // Index 1 is the file dated an hour back. The status of the one just written is deliberately
    // not asserted.
    EXPECT_EQ(waiting["items"][1]["status"], "Ready");
    EXPECT_EQ(waiting["items"][1]["size_bytes"], fs::file_size(older));

    const Json attention = ok("/api/v1/attention");
    EXPECT_EQ(keys_of(attention), (std::vector<std::string>{"items", "count"}));
    EXPECT_EQ(paths_of(attention["items"]), (std::vector<std::string>{b.string(), a.string()}));
    EXPECT_EQ(attention["count"], 2);
    EXPECT_EQ(attention["items"][0]["reason"], "Needs manual filing");

    // A folder that cannot be read gives an empty list, not a failure.
    fs::remove_all(root_ / "attention");
    // Paths given to write() start at the host's folder, hence the archive/ prefix. A regular file
    // under the folder's name exists but cannot be listed.
    host_.folder().write("archive/attention", "not a folder");
    EXPECT_EQ(ok("/api/v1/attention"), Json::parse(R"({"items":[],"count":0})"));
}

TEST_F(ArchiveReadRoutes, AuditTrailCutsItsFiltersAndFindsTheMatchingEvents) {
    // Exactly as long as the q limit, and the category below exactly as long as its own. A cut one
    // character shorter or longer is therefore distinguishable at the boundary.
    const std::string station(200, 'x');
    const std::string category(100, 'c');
    audit(host_.database(), category, "Long one", "success", "someone", std::nullopt, station);
    audit(host_.database(), "archive", "Other", "failed", "someone");
    audit(host_.database(), "archive", "Third", "success", "someone");

    // q is cut to 200 characters: the 300-character text finds the event by its first 200.
    Json found = ok(with_query("/api/v1/audit", "q", station + std::string(100, 'y')));
    EXPECT_EQ(keys_of(found), (std::vector<std::string>{"items", "count"}));
    ASSERT_EQ(found["count"], 1);
    EXPECT_EQ(found["items"][0]["action"], "Long one");
    EXPECT_EQ(keys_of(found["items"][0]),
              (std::vector<std::string>{"id", "occurred_at", "category", "action", "result", "username",
                                        "windows_username", "workstation", "details"}));

    // category is cut to 100 characters, result to 50.
    found = ok(with_query("/api/v1/audit", "category", category + "zzz"));
    ASSERT_EQ(found["count"], 1);
    EXPECT_EQ(found["items"][0]["action"], "Long one");
    // 59 characters are sent. The first 50 are "failed" and 44 blanks, so the match also needs
    // those blanks dropped after the cut.
    found = ok(with_query("/api/v1/audit", "result", "failed" + std::string(50, ' ') + "zzz"));
    ASSERT_EQ(found["count"], 1);
    EXPECT_EQ(found["items"][0]["action"], "Other");

    // The filters narrow each other: "Long one" succeeded but has another category, and "Other" is
    // in the archive category but failed. Only "Third" meets both.
    found = ok("/api/v1/audit?category=archive&result=success");
    EXPECT_EQ(paths_of(found["items"], "action"), (std::vector<std::string>{"Third"}));
    // Newest first.
    found = ok("/api/v1/audit?q=someone");
    EXPECT_EQ(paths_of(found["items"], "action"), (std::vector<std::string>{"Third", "Other", "Long one"}));
}

TEST_F(ArchiveReadRoutes, QuarantineAndMergeRecoveryListsAreSentUnchanged) {
    // An empty quarantine keeps all four members: the sums are zero and oldest_at is null, not
    // left out.
    EXPECT_EQ(ok("/api/v1/quarantine"), Json::parse(R"({"items":[],"count":0,"total_size_bytes":0,"oldest_at":null})"));
    const fs::path held = pdf("quarantine/held.pdf", 2);
    const Json quarantine = ok("/api/v1/quarantine");
    EXPECT_EQ(keys_of(quarantine), (std::vector<std::string>{"items", "count", "total_size_bytes", "oldest_at"}));
    EXPECT_EQ(quarantine["count"], 1);
    // The total is the size on disk, taken from the file system here so that it does not depend on
    // what the PDF maker writes.
    EXPECT_EQ(quarantine["total_size_bytes"], fs::file_size(held));
    EXPECT_EQ(paths_of(quarantine["items"]), (std::vector<std::string>{held.string()}));
    EXPECT_FALSE(quarantine["oldest_at"].is_null());

    EXPECT_EQ(ok("/api/v1/merge-recoveries"), Json::parse(R"({"items":[],"count":0})"));
}

TEST_F(ArchiveReadRoutes, OperationLockStatusNeverShowsTheToken) {
    EXPECT_FALSE(ok("/api/v1/operation-lock")["locked"].get<bool>());

    const SettingsMap settings = get_settings(host_.database());
    // Built from the host's own settings, so it takes the same lock file that the status route
    // reads. The request then sees a lock held by someone other than the route itself.
    ArchiveOperationLock lock = archive_operation_lock(settings);
    const Json taken = lock.acquire("Move Waiting Bundle to Quarantine", "Ravlo user Archive Admin");
    // at() throws if the lock record carries no token. Without a real token the search of the
    // reply below would prove nothing.
    const std::string token = taken.at("token").get<std::string>();
    const HttpResponse response = host_.get("/api/v1/operation-lock");
    ASSERT_EQ(response.status, 200);
    // Searches the raw body, which catches the token under another member name or inside a text;
    // the member check further down could not.
    EXPECT_EQ(response.body.find(token), std::string::npos);
    const Json status = reply_json(response);
    EXPECT_FALSE(status.contains("token"));
    EXPECT_TRUE(status["locked"].get<bool>());
    EXPECT_EQ(status["operation"], "Move Waiting Bundle to Quarantine");
    EXPECT_EQ(status["owner"], "Ravlo user Archive Admin");
    EXPECT_EQ(status["path"], (root_ / ".ravlo-operation.lock").string());
    // Given back by hand so that the next request can show the status returning to unlocked within
    // the same test.
    lock.release();
    EXPECT_FALSE(ok("/api/v1/operation-lock")["locked"].get<bool>());

    // Without an archive there is no lock file to name.
    TestHost bare;
    // Unlike the dashboard, which answers 200 with null counts in this situation, the lock status
    // is refused with 400.
    const HttpResponse unset = bare.get("/api/v1/operation-lock");
    EXPECT_EQ(unset.status, 400);
    EXPECT_EQ(reply_json(unset)["error"], "The archive root is not configured, so the archive cannot be locked.");
}

TEST_F(ArchiveReadRoutes, IndexedSearchBuildsTheIndexAndCutsTheQuery) {
    // The expected customer and job number below come from this path: the folder under sorted
    // gives Acme Builders, and Job100 in the file name gives 100.
    const fs::path set = pdf("sorted/Acme Builders/2026/03/Job100_Invoice7.pdf");
    pdf("sorted/Zenith Paper/2026/04/Job200_Invoice8.pdf");

    // Nothing has built the index before this request, so the filled completed_at checked below
    // shows that the search built it.
    Json found = ok(with_query("/api/v1/archive/search", "q", "acme"));
    EXPECT_EQ(keys_of(found), (std::vector<std::string>{"items", "index"}));
    EXPECT_EQ(paths_of(found["items"]), (std::vector<std::string>{set.string()}));
    EXPECT_EQ(found["items"][0]["customer"], "Acme Builders");
    EXPECT_EQ(found["items"][0]["job_number"], "100");
    EXPECT_EQ(keys_of(found["index"]), (std::vector<std::string>{"completed_at", "item_count", "error"}));
    // Counts the whole index, not the matches: both PDFs are indexed although only one item was
    // returned.
    EXPECT_EQ(found["index"]["item_count"], 2);
    EXPECT_FALSE(found["index"]["completed_at"].is_null());

    // 196 blanks and "acme" are the first 200 characters; the word after them is dropped.
    found = ok(with_query("/api/v1/archive/search", "q", std::string(196, ' ') + "acme nomatch"));
    EXPECT_EQ(paths_of(found["items"]), (std::vector<std::string>{set.string()}));
    // Without q the search filters nothing and returns both documents.
    EXPECT_EQ(ok("/api/v1/archive/search")["items"].size(), 2u);
}

TEST_F(ArchiveReadRoutes, IndexedSearchAnswers503UntilTheArchiveFolderIsBack) {
    const fs::path sorted = root_ / "sorted";
    fs::remove_all(sorted);
    const HttpResponse response = host_.get("/api/v1/archive/search?q=acme");
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(reply_json(response)["error"], "Archive folder is unavailable: " + sorted.string());
    // Read from the database, since the 503 reply has no index member. A failed build must not
    // leave a completion time, or later searches would take the empty index for a finished one.
    EXPECT_TRUE(archive_index_status(host_.database()).completed_at == std::nullopt);

    // The failed check is retried at once: the next search builds the index.
    const fs::path set = pdf("sorted/Acme/2026/01/Job1_Invoice1.pdf");
    const Json found = ok("/api/v1/archive/search?q=acme");
    EXPECT_EQ(paths_of(found["items"]), (std::vector<std::string>{set.string()}));
    EXPECT_EQ(found["index"]["item_count"], 1);
}

TEST_F(ArchiveReadRoutes, LiveSearchReadsTheFoldersWithoutTheIndex) {
    const fs::path set = pdf("sorted/Acme/2026/01/Job1_Invoice1.pdf");
    // The two words match different parts of the path, acme the folder and job1 the file name, so
    // the search has to look at more than the file name.
    Json found = ok(with_query("/api/v1/archive/live-search", "q", "acme job1"));
    EXPECT_EQ(keys_of(found), (std::vector<std::string>{"items"}));
    EXPECT_EQ(paths_of(found["items"]), (std::vector<std::string>{set.string()}));
    // Asserted after a successful hit, so the result above cannot have come from indexed rows.
    EXPECT_EQ(archive_index_status(host_.database()).item_count, 0);  // the index was not built
    // 196 blanks and the four letters of acme fill the 200 characters kept. With nomatch included,
    // the query would find nothing.
    found = ok(with_query("/api/v1/archive/live-search", "q", std::string(196, ' ') + "acme nomatch"));
    EXPECT_EQ(found["items"].size(), 1u);
}

TEST_F(ArchiveReadRoutes, ArchivePathsAreThreeSettingsEmptyWhenUnset) {
    const Json paths = ok("/api/v1/archive/paths");
    // Compares the whole object, so an additional setting appearing in this reply fails the test
    // as well.
    EXPECT_EQ(paths, Json({{"archive_root", root_.string()},
                           {"sorted_path", (root_ / "sorted").string()},
                           {"scanned_path", (root_ / "scanned").string()}}));
    TestHost bare;
    // Unset paths are empty strings, not null and not missing, and the request still succeeds.
    EXPECT_EQ(reply_json(bare.get("/api/v1/archive/paths")),
              Json::parse(R"({"archive_root":"","sorted_path":"","scanned_path":""})"));
}

TEST_F(ArchiveReadRoutes, FollowUpSourcesLeaveOutWhatWasAlreadyFiled) {
    const fs::path intake = root_ / "recovery" / "follow_up_intake";
    // The page count and page numbers differ between the three PDFs so that their checksums
    // differ. Identical contents would let one filing hide another file.
    const fs::path filed = make_numbered_pdf(intake / "filed.pdf", 1, 1);
    const fs::path fresh = make_numbered_pdf(intake / "fresh.pdf", 2, 5);
    const fs::path waiting = pdf("scanned/bundle.pdf", 3, 7);
    fs::last_write_time(waiting, fs::file_time_type::clock::now() - 1h);

    Json sources = ok("/api/v1/follow-up/sources");
    EXPECT_EQ(keys_of(sources), (std::vector<std::string>{"items", "count"}));
    // The Bundle in the scanned folder is not listed: the sources come from the intake folder.
    EXPECT_EQ(paths_of(sources["items"]), (std::vector<std::string>{filed.string(), fresh.string()}));

    // A Waiting filing of other content and an Attention filing of this content remove nothing.
    record_filing("waiting", sha256_file(waiting));
    record_filing("attention", sha256_file(fresh));
    EXPECT_EQ(ok("/api/v1/follow-up/sources")["count"], 2);

    // This filing has both the follow_up area and the checksum of an intake file, so it is the one
    // that takes the count from 2 to 1.
    record_filing("follow_up", sha256_file(filed));
    sources = ok("/api/v1/follow-up/sources");
    EXPECT_EQ(paths_of(sources["items"]), (std::vector<std::string>{fresh.string()}));
    EXPECT_EQ(sources["count"], 1);
    // The digest in the reply is the same one that filings store, which is what connects a listed
    // document to its later record.
    EXPECT_EQ(sources["items"][0]["sha256"], sha256_file(fresh));
    EXPECT_TRUE(fs::exists(filed));  // still in the intake folder, only no longer listed
}

TEST_F(ArchiveReadRoutes, ArchiveChildrenListsOneLevelAndRefusesOtherFolders) {
    const fs::path set = pdf("sorted/Acme/Job1_Invoice1.pdf");
    fs::create_directories(root_ / "sorted" / "Acme" / "2026");
    pdf("sorted/loose.pdf");  // the root lists folders only
    fs::create_directories(root_ / "sorted" / "Zenith");

    Json listing = ok("/api/v1/archive/children");
    EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"root", "directory", "items", "count", "recursive_scan"}));
    EXPECT_EQ(listing["root"], (root_ / "sorted").string());
    EXPECT_EQ(paths_of(listing["items"], "name"), (std::vector<std::string>{"Acme", "Zenith"}));
    EXPECT_EQ(listing["count"], 2);

    listing = ok(with_query("/api/v1/archive/children", "path", (root_ / "sorted" / "Acme").string()));
    EXPECT_EQ(listing["directory"], (root_ / "sorted" / "Acme").string());
    // The types are sorted before comparison because this check is about what the level contains,
    // one subfolder and one PDF, and not about their order.
    std::vector<std::string> types = paths_of(listing["items"], "type");
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"folder", "pdf"}));

    // The path is cut to 2,000 characters: what follows the padding is not read.
    std::string padded = (root_ / "sorted" / "Acme").string();
    // Pads with slashes to exactly 2,000 characters; trailing slashes still name the same folder.
    // If the word added below were read, the path would be Acme/Missing and the request would be
    // refused.
    padded += std::string(2000 - padded.size(), '/');
    listing = ok(with_query("/api/v1/archive/children", "path", padded + "Missing"));
    EXPECT_EQ(listing["count"], 2);

    fs::create_directory_symlink(root_ / "attention", root_ / "sorted" / "link-out");
    const fs::path outside = host_.folder() / "elsewhere";
    fs::create_directories(outside);
    struct Refusal {
        std::string path;
        std::string error;
    };
    // The boundary is the sorted folder, not the archive root, so attention is refused although it
    // belongs to the archive. The dot-dot path and the link show that the resolved location
    // counts. A missing folder or a PDF inside the boundary gets the other message.
    const Refusal refusals[] = {
        {(root_ / "attention").string(), "The selected folder is outside the configured archive"},
        {(root_ / "sorted" / ".." / "attention").string(), "The selected folder is outside the configured archive"},
        {(root_ / "sorted" / "link-out").string(), "The selected folder is outside the configured archive"},
        {outside.string(), "The selected folder is outside the configured archive"},
        {(root_ / "sorted" / "Missing").string(), "The selected archive folder is unavailable"},
        {set.string(), "The selected archive folder is unavailable"},
    };
    for (const Refusal& refusal : refusals) {
        const HttpResponse response = host_.get(with_query("/api/v1/archive/children", "path", refusal.path));
        EXPECT_EQ(response.status, 400) << refusal.path;
        EXPECT_EQ(reply_json(response)["error"], refusal.error) << refusal.path;
    }
}

TEST_F(ArchiveReadRoutes, PreviewStreamsArchivePdfsByteForByte) {
    // Larger than one 1 MiB chunk: a real PDF followed by comment lines.
    const fs::path big = pdf("sorted/Acme/Job1_Invoice1.pdf", 3);
    {
        // Append mode keeps the PDF in front of the padding. Lines starting with % are comments in
        // PDF syntax, so the pages can still be read from the streamed copy.
        std::ofstream out(big, std::ios::app | std::ios::binary);
        for (int line = 0; line < 80000; ++line) out << "% padding line " << line << " of the preview test\n";
    }
    // 2u << 20 is 2,097,152 bytes. Being larger than that, the body needs at least three chunks of
    // 1 MiB, which exercises a middle chunk as well as the first and the last.
    ASSERT_GT(fs::file_size(big), 2u << 20);
    const fs::path folders[] = {root_ / "scanned", root_ / "attention", root_ / "quarantine", root_ / "recovery" / "x"};
    std::vector<fs::path> files{big};
    // The upper-case extension checks that a PDF is recognised whatever the case of its suffix, in
    // each of the folders other than sorted.
    for (const fs::path& folder : folders) files.push_back(make_numbered_pdf(folder / "Doc.PDF", 2));
    // A link from outside that leads into the archive is the archive file.
    fs::create_symlink(big, host_.folder() / "shortcut.pdf");
    files.push_back(host_.folder() / "shortcut.pdf");

    for (const fs::path& file : files) {
        const HttpResponse response = host_.get(with_query("/api/v1/preview", "path", file.string()));
        // Only the first 200 characters go into the failure message, since a body may be several
        // megabytes long.
        ASSERT_EQ(response.status, 200) << file << ": " << response.body.substr(0, 200);
        EXPECT_EQ(response.header("content-type"), "application/pdf");
        EXPECT_EQ(response.header("cache-control"), "private, max-age=60");
        // Compared inside EXPECT_TRUE so that a mismatch names the file without printing two large
        // binary strings. For the shortcut, read_bytes follows the link and reads the archive
        // file.
        EXPECT_TRUE(response.body == read_bytes(file)) << file;
    }
    EXPECT_EQ(page_numbers_bytes(host_.get(with_query("/api/v1/preview", "path", big.string())).body),
              (std::vector<int>{1, 2, 3}));
}

TEST_F(ArchiveReadRoutes, PreviewRefusesEverythingButAnExistingArchivePdf) {
    const fs::path outside = make_numbered_pdf(host_.folder() / "outside.pdf", 1);
    const fs::path text = host_.folder().write("archive/sorted/Acme/notes.txt", "hello");
    const fs::path deleted = pdf("sorted/Acme/gone.pdf");
    // Created and then removed, so the path is well formed and inside the archive, and nothing but
    // the missing file can cause the refusal.
    fs::remove(deleted);
    // The counterpart of the shortcut in the previous test: here the link lies inside the archive
    // and its target outside, and the target decides.
    fs::create_symlink(outside, root_ / "sorted" / "Acme" / "link.pdf");
    fs::create_symlink(root_ / "sorted" / "Acme" / "nowhere.pdf", root_ / "sorted" / "Acme" / "dangling.pdf");
    // A directory with a .pdf name shows that the extension is not enough; the path must lead to a
    // file.
    fs::create_directories(root_ / "sorted" / "Acme" / "folder.pdf");
    // Exists so that the relative path and the path with the null character both start from a real
    // document and are refused for their form alone.
    const fs::path in_archive = pdf("sorted/Acme/Job1_Invoice1.pdf");

    const std::string refused[] = {
        "",
        outside.string(),
        (root_ / "sorted" / ".." / ".." / "outside.pdf").string(),
        (root_ / "sorted" / "Acme" / "link.pdf").string(),
        (root_ / "sorted" / "Acme" / "dangling.pdf").string(),
        (root_ / "sorted" / "Acme" / "folder.pdf").string(),
        text.string(),
        deleted.string(),
        "sorted/Acme/Job1_Invoice1.pdf",  // relative: not inside the archive from the host's folder
        in_archive.string() + std::string(1, '\0') + "/../../outside.pdf",
    };
    // All of these get the same status and text, so a caller cannot learn from the reply whether a
    // file outside the archive exists.
    for (const std::string& path : refused) {
        const HttpResponse response = host_.get(with_query("/api/v1/preview", "path", path));
        EXPECT_EQ(response.status, 403) << path;
        EXPECT_EQ(reply_json(response), Json::parse(R"({"error":"PDF is outside the configured archive"})")) << path;
    }
    // The path is not cut: a long path inside the archive still streams.
    const fs::path deep = pdf("sorted/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                              std::string(200, 'f') + "/" + std::string(200, 'g') + "/" + std::string(200, 'h') +
                              "/" + std::string(200, 'i') + "/" + std::string(200, 'j') + "/" +
                              std::string(200, 'k') + "/" + std::string(200, 'l') + "/" + std::string(200, 'm') +
                              "/" + std::string(200, 'n') + "/Job9_Invoice9.pdf");
    // Eleven folder names of 200 characters pass the 2,000 at which the archive browser cuts its
    // path. The check keeps the case meaningful if the names are ever shortened: a cut path would
    // lose the file name and answer 403.
    ASSERT_GT(deep.string().size(), 2000u);
    EXPECT_EQ(host_.get(with_query("/api/v1/preview", "path", deep.string())).status, 200);
}

}  // namespace
}  // namespace ravlo::test
