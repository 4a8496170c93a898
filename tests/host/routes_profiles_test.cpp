// The Processing Profile routes through a real in-process host: profiles and versions,
// validation, the output preview, the folder test, example PDF upload and download, the
// extraction-test job (local, and AI against the fake provider), reviews, the readiness
// checks and the Shadow lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/database_accounts.h"
#include "engine/profiles/database_profiles.h"
#include "engine/store/database_runs.h"
#include "engine/profiles/output_naming.h"
#include "engine/profiles/processing_profiles.h"
#include "host/routes_profiles.h"
#include "support/errors.h"
#include "support/files.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/raw_socket.h"
#include "fixtures/test_host.h"
#include "support/http_client.h"
#include "support/text.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;

// Audit action of a refused request; failures() picks events by it. If the text no longer matched
// the routes, tests that expect no failures would pass without checking anything, and only those
// that expect some would notice.
constexpr const char* REQUEST_FAILED = "Processing Profile request";

// A profile whose one required field is "reference"; its folders lie below root.
ProcessingProfileDraft reference_draft(const fs::path& root, std::size_t examples = 0,
                                       const std::vector<std::string>& paths = {}) {
    ProcessingProfileDraft draft = blank_custom_profile_template(root.string());
    draft.name = "Reference Profile";
    // Each example carries its own number through: with examples = 2 the draft holds "example1"
    // expecting "R-1" and "example2" expecting "R-2".
    for (std::size_t i = 0; i < examples; ++i) {
        ExampleDocument example;
        example.name = "example" + std::to_string(i + 1);
        // An example beyond the end of paths gets a made-up path below root. No file is written
        // there, which is enough for the local test and the validation; the AI tests pass the
        // paths of uploaded PDFs instead.
        example.file_path = i < paths.size() ? paths[i] : (root / (example.name + ".pdf")).string();
        example.page_count = 2;
        example.expected_values = {{"reference", "R-" + std::to_string(i + 1)}};
        draft.examples.push_back(example);
        // The zone is tied to its example by name, so a draft has as many zones as examples; the
        // validation test counts on this.
        draft.zones.push_back(FieldZone{example.name, "reference", 1, 10.0, 10.0, 20.0, 5.0, "", ""});
    }
    draft.validate();
    return draft;
}

// The same conversion builds the request bodies and the value a stored profile is compared with,
// so a round trip can be checked as a whole.
Json wire(const ProcessingProfileDraft& draft) { return processing_profile_to_dict(draft); }

Json with_profile(const ProcessingProfileDraft& draft) { return Json{{"profile", wire(draft)}}; }

// Keeps the order of list_audit_events, which puts the newest event first. Tests rely on that when
// they read events[0] or failures().front() as the latest one.
std::vector<AuditEvent> events_of(const Database& database, const std::string& action) {
    std::vector<AuditEvent> found;
    for (const AuditEvent& event : list_audit_events(database)) {
        if (event.action == action) found.push_back(event);
    }
    return found;
}

// Fixture with one in-process host per test. The helpers send real HTTP requests and read the
// audit trail straight from the host's database, so a test can check both the reply and what was
// recorded. GoogleTest builds a new fixture for each test, so ids, events and files from one test
// never reach another.
class ProfileRoutes : public ::testing::Test {
protected:
    // Runs before the host member is destroyed. Extraction tests work on threads of this process,
    // and one that outlived the host would go on using its database and folders.
    void TearDown() override { EXPECT_TRUE(wait_for_profile_test_jobs(std::chrono::seconds(30))); }

    const Database& db() const { return host.database(); }
    // Only a path; the fixture does not create it. The Shadow lock test needs it missing at first,
    // so that the folder checks fail.
    fs::path root() const { return host.folder() / "archive"; }

    // Stores a new profile with its first version. A non-void helper cannot use ASSERT, so a
    // refusal is reported by EXPECT with the reply text and the code then goes on to read the ids.
    SavedProfileVersion create(const ProcessingProfileDraft& draft) const {
        const HttpResponse reply = host.post("/api/v1/profiles", with_profile(draft));
        EXPECT_EQ(reply.status, 201) << reply.body;
        const Json body = reply_json(reply);
        // The braces fill the struct by position: profile id, version id, version number.
        return {body["profile_id"].get<std::int64_t>(), body["version_id"].get<std::int64_t>(),
                body["version_number"].get<std::int64_t>()};
    }
    // Adds a version to an existing profile. The stored versions stay as they are; the reply names
    // the new one under the same profile id.
    SavedProfileVersion save(std::int64_t profile_id, const ProcessingProfileDraft& draft) const {
        const HttpResponse reply =
            host.post("/api/v1/profiles/" + std::to_string(profile_id) + "/versions", with_profile(draft));
        EXPECT_EQ(reply.status, 201) << reply.body;
        const Json body = reply_json(reply);
        return {body["profile_id"].get<std::int64_t>(), body["version_id"].get<std::int64_t>(),
                body["version_number"].get<std::int64_t>()};
    }
    // Sends raw PDF bytes, not JSON. The filename goes into the header exactly as given, so a
    // caller who needs a slash or a space percent-encodes it first.
    HttpResponse upload(std::int64_t profile_id, std::string bytes, const std::string& filename = "") const {
        HttpHeaders headers;
        // An empty filename leaves the header out altogether, which is how the default name is
        // tested.
        if (!filename.empty()) headers.emplace_back("X-Ravlo-Filename", filename);
        // The token is spelled out only because the extra headers come after it in the argument
        // list.
        return host.post("/api/v1/profiles/" + std::to_string(profile_id) + "/samples", std::move(bytes),
                         host.token(), headers);
    }
    // Starts a test and waits for its job; returns the stored run as the route sends it.
    Json run_test(std::int64_t version_id, const Json& body) const {
        const HttpResponse started =
            host.post("/api/v1/profile-versions/" + std::to_string(version_id) + "/test-runs", body);
        EXPECT_EQ(started.status, 202) << started.body;
        const Json reply = reply_json(started);
        // The route answers before the job is done, so this first reply can only say "queued"; the
        // outcome has to be read from the stored run.
        EXPECT_EQ(reply["status"], "queued");
        // Waits for the jobs of the whole process, not for this run alone. Without the wait the
        // run read below could still be queued or running.
        EXPECT_TRUE(wait_for_profile_test_jobs(std::chrono::seconds(30)));
        const HttpResponse run =
            host.get("/api/v1/profile-test-runs/" + std::to_string(reply["test_run_id"].get<std::int64_t>()));
        EXPECT_EQ(run.status, 200) << run.body;
        return reply_json(run);
    }
    // The failed group events so far, as (path, error).
    std::vector<std::pair<std::string, std::string>> failures() const {
        std::vector<std::pair<std::string, std::string>> found;
        // Checks result and category of each event on the way, so any test that calls failures()
        // also checks the form of the events it finds.
        for (const AuditEvent& event : events_of(db(), REQUEST_FAILED)) {
            EXPECT_EQ(event.result, "failed");
            EXPECT_EQ(event.category, "profile");
            found.emplace_back(event.details["path"].get<std::string>(), event.details["error"].get<std::string>());
        }
        return found;
    }

    // Starts with no profiles and no events, which lets tests expect exact counts.
    TestHost host;
};

// ---- Sessions, listing, versions ------------------------------------------------------------

TEST_F(ProfileRoutes, EveryRouteNeedsASessionAndUnknownGroupPathsAreNotFound) {
    // None of these ids exist in a new host. A 401 rather than a 404 shows that the session is
    // checked before anything is looked up.
    const std::vector<std::string> gets = {"/api/v1/profiles", "/api/v1/profile-versions/1",
                                           "/api/v1/profile-versions/1/test-runs", "/api/v1/profile-test-runs/1",
                                           "/api/v1/profile-samples?path=x.pdf"};
    for (const std::string& path : gets) {
        // The empty second argument sends the request without a token.
        const HttpResponse reply = host.get(path, "");
        EXPECT_EQ(reply.status, 401) << path;
        EXPECT_EQ(reply_json(reply)["error"], "Authentication required") << path;
    }
    // The unknown path is in the list on purpose: without a session it must answer 401 as well, so
    // the reply does not tell which paths exist.
    for (const std::string path : {"/api/v1/profiles", "/api/v1/profiles/validate", "/api/v1/profiles/unknown",
                                   "/api/v1/profile-versions/1/lock-shadow"}) {
        const HttpResponse reply = host.post(path, "{}", "");
        EXPECT_EQ(reply.status, 401) << path;
    }
    // Sent with a valid session. "/api/v1/profilesx" begins with the text of a real path, so it
    // catches a router that matches by bare prefix.
    for (const std::string path : {"/api/v1/profiles/unknown", "/api/v1/profile-versions/1",
                                   "/api/v1/profile-test-runs/1/other", "/api/v1/profilesx"}) {
        const HttpResponse reply = host.post(path, Json::object());
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply_json(reply)["error"], "Not found") << path;
    }
    // A path that belongs to no route is answered with 404 but is not logged as a failed profile
    // request.
    EXPECT_TRUE(failures().empty());
}

TEST_F(ProfileRoutes, CreateSaveListAndReadVersions) {
    const HttpResponse empty = host.get("/api/v1/profiles");
    ASSERT_EQ(empty.status, 200);
    // With no profiles the revision is an empty string, not null or a missing member. Shadow
    // activation is allowed because the request comes from the host itself.
    EXPECT_EQ(reply_json(empty), (Json{{"items", Json::array()}, {"revision", ""}, {"can_activate_shadow", true}}));

    ProcessingProfileDraft draft = reference_draft(root());
    const SavedProfileVersion first = create(draft);
    EXPECT_EQ(first.version_number, 1);
    // Changes one field, so that the comparison with the stored profile below can tell the second
    // version from the first.
    draft.notes = "Second thoughts";
    const SavedProfileVersion second = save(first.profile_id, draft);
    EXPECT_EQ(second.profile_id, first.profile_id);
    EXPECT_EQ(second.version_number, 2);

    const Json listing = reply_json(host.get("/api/v1/profiles"));
    ASSERT_EQ(listing["items"].size(), 1u);
    EXPECT_EQ(listing["items"][0]["id"], first.profile_id);
    // The listing has one item per profile, not per version, and points to the newest version.
    EXPECT_EQ(listing["items"][0]["latest_version_id"], second.version_id);
    // Only that a revision now exists is checked; its form is left open.
    EXPECT_FALSE(listing["revision"].get<std::string>().empty());

    const HttpResponse version = host.get("/api/v1/profile-versions/" + std::to_string(second.version_id));
    ASSERT_EQ(version.status, 200) << version.body;
    const Json stored = reply_json(version);
    EXPECT_EQ(stored["metadata"]["version_number"], 2);
    EXPECT_EQ(stored["metadata"]["created_by"], TEST_HOST_USERNAME);
    // Compares the whole profile, so a field lost between request, database and reply fails here.
    EXPECT_EQ(stored["profile"], wire(draft));

    const std::vector<AuditEvent> created = events_of(db(), "Create Processing Profile");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].result, "success");
    EXPECT_EQ(created[0].username, TEST_HOST_USERNAME);
    EXPECT_FALSE(created[0].workstation.has_value());
    // The members are written in sorted order, as in the other whole comparisons of stored audit
    // details. Json keeps the order of members, so keep that order when adding one.
    EXPECT_EQ(created[0].details, (Json{{"profile_id", first.profile_id}, {"profile_name", "Reference Profile"},
                                        {"version_id", first.version_id}, {"version_number", 1}}));
    const std::vector<AuditEvent> saved = events_of(db(), "Save Processing Profile Draft");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].details["version_number"], 2);

    // Unknown and non-numeric version ids.
    for (const std::string path : {"/api/v1/profile-versions/abc", "/api/v1/profile-versions/9999",
                                   "/api/v1/profile-versions/-1", "/api/v1/profile-versions/abc/test-runs",
                                   "/api/v1/profile-versions/9999/activation-checks"}) {
        // On GET, an id that is not a number is treated like an unknown one and gives 404. The
        // POST routes differ: there a bad id gives 400 with its own text.
        const HttpResponse reply = host.get(path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply_json(reply)["error"], "Profile version not found") << path;
    }
    // The list of runs does not look the version up: a numeric but unknown id gives an empty list
    // with 200, while "abc" above gives 404 on the same route.
    const HttpResponse unknown_runs = host.get("/api/v1/profile-versions/9999/test-runs");
    EXPECT_EQ(unknown_runs.status, 200);
    EXPECT_EQ(reply_json(unknown_runs), (Json{{"items", Json::array()}}));
    for (const std::string path : {"/api/v1/profile-test-runs/abc", "/api/v1/profile-test-runs/77"}) {
        const HttpResponse reply = host.get(path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply_json(reply)["error"], "Extraction test not found") << path;
    }
}

TEST_F(ProfileRoutes, RefusedInputIsAnsweredWithItsTextAndAudited) {
    // Gives the cases a real profile and version to address, and a name for the duplicate case to
    // clash with.
    const SavedProfileVersion saved = create(reference_draft(root()));
    Json nameless = wire(reference_draft(root()));
    // Removed from the JSON because the draft helper validates what it builds; a profile without a
    // name can only be made on the wire.
    nameless.erase("name");
    Json duplicate = wire(reference_draft(root()));  // the same name as the stored profile
    // The body is a string rather than Json, since one case sends text that is not valid JSON.
    struct Case {
        std::string path;
        std::string body;
        std::string error;  // "" : any text beginning with "Invalid Processing Profile data"
    };
    const std::string profile_path = "/api/v1/profiles/" + std::to_string(saved.profile_id);
    // Several cases are wrong in two ways and so fix the order of checks. "/profiles/abc/versions"
    // with "{}" has a bad id and no profile, and must complain about the id. "1x" must be refused
    // as a whole, not read as 1.
    const std::vector<Case> cases = {
        {"/api/v1/profiles/validate", Json{{"profile", nameless}}.dump(), ""},
        {"/api/v1/profiles/validate", "{}", ""},
        {"/api/v1/profiles", Json{{"profile", nameless}}.dump(), ""},
        {"/api/v1/profiles", Json{{"profile", duplicate}}.dump(), "A Processing Profile with this name already exists."},
        {"/api/v1/profiles/preview-output", Json{{"profile", 7}}.dump(), ""},
        {"/api/v1/profiles/9999/versions", Json{{"profile", duplicate}}.dump(), "Processing profile does not exist."},
        {"/api/v1/profiles/abc/versions", "{}", "The id in the path must be a whole number"},
        {"/api/v1/profiles/1x/samples", "%PDF-", "The id in the path must be a whole number"},
        {"/api/v1/profile-versions/abc/test-runs", "{}", "The id in the path must be a whole number"},
        {"/api/v1/profile-versions/abc/lock-shadow", "{}", "The id in the path must be a whole number"},
        {"/api/v1/profile-test-runs/abc/review", "{}", "The id in the path must be a whole number"},
        {"/api/v1/profile-versions/9999/test-runs", "{}", "Processing Profile version not found"},
        {profile_path + "/versions", "{\"profile\": ", "(parser)"},
        {"/api/v1/profile-versions/" + std::to_string(saved.version_id) + "/test-runs", R"({"mode": "cloud"})",
         "Choose a local or AI extraction test."},
        {"/api/v1/profile-test-runs/9999/review", R"({"review_status": "accepted"})",
         "Only a completed extraction test can be reviewed"},
    };
    // The cases share one host, and each one adds a single failure event to those before it.
    for (const Case& test : cases) {
        const HttpResponse reply = host.post(test.path, test.body, host.token());
        EXPECT_EQ(reply.status, 400) << test.path << " " << reply.body;
        const std::string error = reply_json(reply)["error"].get<std::string>();
        if (test.error.empty()) {
            EXPECT_TRUE(error.starts_with("Invalid Processing Profile data")) << test.path << ": " << error;
        } else if (test.error == "(parser)") {
            // The parser's message holds details such as the position, so only its fixed part is
            // looked for.
            EXPECT_NE(error.find("parse error"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, test.error) << test.path;
        }
        const auto logged = failures();
        ASSERT_FALSE(logged.empty()) << test.path;
        // The newest failure comes first, so front() belongs to the request just sent. Path and
        // text must equal what the caller saw.
        EXPECT_EQ(logged.front(), std::make_pair(test.path, error));
    }
    // One event per refusal: a route that logged twice would pass the check on front() but fail
    // here.
    EXPECT_EQ(failures().size(), cases.size());
}

TEST_F(ProfileRoutes, ValidationAnswersTheCountsAndWritesNoEvent) {
    // Taken before the request, so that the later comparison shows that validating adds no event
    // of any kind.
    const std::size_t before = list_audit_events(db()).size();
    const HttpResponse reply = host.post("/api/v1/profiles/validate", with_profile(reference_draft(root(), 2)));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The three document types and the single field come from the blank template. The two examples
    // bring one zone each, hence zone_count 2.
    EXPECT_EQ(reply_json(reply), (Json{{"valid", true}, {"profile_name", "Reference Profile"},
                                       {"document_type_count", 3}, {"field_count", 1}, {"example_count", 2},
                                       {"zone_count", 2}}));
    EXPECT_EQ(list_audit_events(db()).size(), before);
}

// ---- Output preview and folder test ---------------------------------------------------------

TEST_F(ProfileRoutes, OutputPreviewMatchesExistingCustomersAndChecksCollisions) {
    const ProcessingProfileDraft draft = corvane_profile_template(root().string());
    const fs::path sorted = root() / "sorted";
    // The existing customers are the folders below "sorted"; the preview matches the customer name
    // against them.
    fs::create_directories(sorted / "Acme Ltd");
    fs::create_directories(sorted / "Bolt plc");
    // "ACME LTD" differs from the folder "Acme Ltd" only in case, and the job number is a number
    // rather than text. The filename must still come out as "Job12_Invoice77.pdf".
    const Json values = {{"Customer Name", "ACME LTD"}, {"Invoice Date", "14/08/2026"}, {"Invoice Number", "77"},
                         {"Job Number", 12}, {"Original Filename", "scan.pdf"}};
    const Json body = {{"profile", wire(draft)}, {"values", values}};
    const HttpResponse reply = host.post("/api/v1/profiles/preview-output", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json preview = reply_json(reply);
    std::vector<std::string> members;
    // Collects the keys in the order they were sent, so the test fixes the order of the reply's
    // members as well as their names.
    for (const auto& item : preview.items()) members.push_back(item.key());
    EXPECT_EQ(members, (std::vector<std::string>{"customer_name", "folder", "filename", "supplementary_folder",
                                                 "destination", "supplementary_destination", "customer_result",
                                                 "collision", "warnings"}));
    // The spelling of the existing folder wins over the one in the values, so the same customer
    // does not get a second folder.
    EXPECT_EQ(preview["customer_name"], "Acme Ltd");
    EXPECT_EQ(preview["customer_result"], MATCHED_EXISTING_CUSTOMER);
    EXPECT_EQ(preview["filename"], "Job12_Invoice77.pdf");
    EXPECT_EQ(preview["collision"], false);

    // The same destination once a file is there: the collision check is on.
    const fs::path destination = preview["destination"].get<std::string>();
    // Checked before anything is created there, so that a wrong destination is reported as such.
    EXPECT_TRUE(is_inside(destination, sorted / "Acme Ltd"));
    fs::create_directories(destination.parent_path());
    // Puts a file at exactly the previewed path. The first reply said there was no collision, so
    // the preview itself had not created one.
    make_numbered_pdf(destination, 1);
    // The same body as before; only the file on disk has changed, so the new answer can come from
    // nothing else.
    const Json again = reply_json(host.post("/api/v1/profiles/preview-output", body));
    EXPECT_EQ(again["collision"], true);
    EXPECT_TRUE(failures().empty());
}

TEST_F(ProfileRoutes, FolderTestReportsTheFirstTwentyAndWritesNothing) {
    const fs::path folder = host.folder() / "share";
    fs::create_directories(folder);
    const fs::path file = folder / "note.txt";
    write_file_atomic(file, "x");
    // A name of 300 characters is longer than the 255 bytes Linux file systems commonly allow, so
    // looking it up gives an error rather than a plain "not there".
    const std::string too_long = (folder / std::string(300, 'a')).string();
    Json folders = Json::array();
    folders.push_back({{"purpose", std::string(150, 'p')}, {"path", folder.string()}});
    folders.push_back({{"purpose", "file"}, {"path", file.string()}});
    folders.push_back({{"purpose", "missing"}, {"path", (folder / "missing").string()}});
    folders.push_back({{"purpose", "below a file"}, {"path", (file / "sub").string()}});
    folders.push_back({{"purpose", "long"}, {"path", too_long}});
    // An entry that is not an object must keep its place in the reply, or the items after it would
    // no longer line up with the request.
    folders.push_back("not an object");
    // Six entries above and 19 here make 25, five more than the reply may hold.
    for (int i = 0; i < 19; ++i) folders.push_back({{"purpose", "extra " + std::to_string(i)}, {"path", ""}});

    const HttpResponse reply = host.post("/api/v1/profiles/test-folders", Json{{"folders", folders}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json body = reply_json(reply);
    EXPECT_EQ(body["write_test_performed"], false);
    const Json& items = body["items"];
    ASSERT_EQ(items.size(), 20u);
    // Packs the four flags in the order exists, is_folder, readable, writable, so that one
    // comparison covers them all.
    const auto flags = [](const Json& item) {
        return std::vector<bool>{item["exists"].get<bool>(), item["is_folder"].get<bool>(),
                                 item["readable"].get<bool>(), item["writable"].get<bool>()};
    };
    // The purpose had 150 characters and is cut to 100.
    EXPECT_EQ(items[0]["purpose"], std::string(100, 'p'));
    EXPECT_EQ(flags(items[0]), (std::vector<bool>{true, true, true, true}));
    EXPECT_TRUE(items[0]["error"].is_null());
    // A file exists but is no folder. Readable and writable are then false too, although the file
    // itself could be read.
    EXPECT_EQ(flags(items[1]), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(flags(items[2]), (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(items[2]["error"].is_null());
    // A path that runs through a file counts as missing, with no error. Only the overlong name
    // below gives an error text.
    EXPECT_EQ(flags(items[3]), (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(items[3]["error"].is_null());
    EXPECT_EQ(flags(items[4]), (std::vector<bool>{false, false, false, false}));
    EXPECT_TRUE(items[4]["error"].is_string());
    // The entry that was no object comes back with empty texts and false flags, and a null error.
    EXPECT_EQ(items[5], (Json{{"purpose", ""}, {"path", ""}, {"exists", false}, {"is_folder", false},
                              {"readable", false}, {"writable", false}, {"error", nullptr}}));
    // Index 19 is the last one reported. The six special entries take 0 to 5, so it is extra
    // number 19 - 6 = 13.
    EXPECT_EQ(items[19]["purpose"], "extra 13");

    // The folder still holds only the note: the missing folder was not created, and reporting
    // "writable" left no trial file behind.
    std::vector<fs::path> entries{fs::directory_iterator(folder), fs::directory_iterator()};
    EXPECT_EQ(entries, std::vector<fs::path>{file});
}

// ---- Example PDFs ---------------------------------------------------------------------------

TEST_F(ProfileRoutes, UploadStoresTheExampleUnderARandomNameAndServesItBack) {
    const SavedProfileVersion saved = create(reference_draft(root()));
    // Three pages of known bytes; size, checksum, stored file and download are all compared with
    // this one string.
    const std::string pdf = numbered_pdf_bytes(3);
    const HttpResponse reply = upload(saved.profile_id, pdf, "Invoice");
    ASSERT_EQ(reply.status, 201) << reply.body;
    const Json body = reply_json(reply);
    // The header said "Invoice"; the missing extension is added to the reported name.
    EXPECT_EQ(body["filename"], "Invoice.pdf");
    EXPECT_EQ(body["size_bytes"], pdf.size());
    EXPECT_EQ(body["checksum"], sha256_hex(pdf));
    // The reply gives the full path on the host. It is the value a profile stores as an example's
    // file_path and the one the download route expects.
    const fs::path stored = body["path"].get<std::string>();
    const fs::path folder = host.folder() / "data" / "profile_samples" / std::to_string(saved.profile_id);
    EXPECT_EQ(stored.parent_path(), folder);
    const std::string stem = stored.stem().string();
    // The stored name has 32 hex digits and nothing of the uploaded name, so two uploads called
    // "Invoice.pdf" do not collide.
    EXPECT_EQ(stem.size(), 32u);
    EXPECT_EQ(stem.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stored.extension(), ".pdf");
    EXPECT_EQ(read_file(stored), pdf);
    std::vector<fs::path> entries{fs::directory_iterator(folder), fs::directory_iterator()};
    EXPECT_EQ(entries, std::vector<fs::path>{stored});  // no temporary left behind

    const std::vector<AuditEvent> events = events_of(db(), "Upload Processing Profile Example PDF");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].details, (Json{{"checksum", sha256_hex(pdf)}, {"filename", "Invoice.pdf"},
                                       {"path", stored.string()}, {"profile_id", saved.profile_id},
                                       {"size_bytes", pdf.size()}}));

    // The path is put into the query unencoded, which works as long as the host's folder has no
    // characters that are special there.
    const HttpResponse download = host.get("/api/v1/profile-samples?path=" + stored.string());
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.header("content-type"), "application/pdf");
    EXPECT_EQ(download.body, pdf);
}

TEST_F(ProfileRoutes, UploadNames) {
    const SavedProfileVersion saved = create(reference_draft(root()));
    // Header value and reported name. The value is percent-decoded first, then cut to the part
    // after the last slash or backslash. "..%2F..%2Fescape" thus becomes "escape" and gets ".pdf".
    // If nothing is left, as for "%2F", the default name is used. An extension in capitals counts
    // as present, and 300 characters are reported as 255.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "example.pdf"},
        {"Scan%20One.PDF", "Scan One.PDF"},
        {"folder%2Fsub%2Fletter.pdf", "letter.pdf"},
        {"C:%5CUsers%5Cme%5Cstatement", "statement.pdf"},
        {"..%2F..%2Fescape", "escape.pdf"},
        {"%2F", "example.pdf"},
        {std::string(300, 'n'), std::string(255, 'n')},
    };
    for (const auto& [header, expected] : cases) {
        const HttpResponse reply = upload(saved.profile_id, numbered_pdf_bytes(1), header);
        ASSERT_EQ(reply.status, 201) << header;
        const Json body = reply_json(reply);
        EXPECT_EQ(body["filename"], expected) << header;
        // Whatever the name says, the file must lie in the example storage.
        EXPECT_TRUE(is_inside(body["path"].get<std::string>(), host.folder() / "data" / "profile_samples"));
    }
}

TEST_F(ProfileRoutes, UploadRefusalsWriteNothingAndAreNotAudited) {
    const SavedProfileVersion saved = create(reference_draft(root()));
    // Both the profile and the content are wrong here; the 404 shows that the profile is checked
    // first.
    const HttpResponse unknown = upload(saved.profile_id + 1, "not a pdf at all");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(reply_json(unknown)["error"], "Processing Profile not found");
    // "%PDF" without the dash and the lower case form are close to the real start of a PDF and
    // must still be refused.
    for (const std::string body : {"not a pdf at all", "%PDF", "%pdf-1.7 lower case", "x"}) {
        const HttpResponse reply = upload(saved.profile_id, body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply_json(reply)["error"], "Only valid PDF files can be added") << body;
    }
    // An empty body is refused by the size check, so it gets the size text and not the one about
    // valid PDFs.
    const HttpResponse empty = upload(saved.profile_id, "");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(reply_json(empty)["error"], "Example PDF must be under 100 MB");
    // Not even the storage folder exists, so these refusals come before anything is created on
    // disk.
    EXPECT_FALSE(fs::exists(host.folder() / "data" / "profile_samples"));
    EXPECT_TRUE(events_of(db(), "Upload Processing Profile Example PDF").empty());
    // Refused uploads are left out of the failure events, unlike the bad path id "1x", which the
    // refusal test finds logged.
    EXPECT_TRUE(failures().empty());
}

TEST_F(ProfileRoutes, UploadOverTheLimitIsRefusedBeforeReading) {
    const SavedProfileVersion saved = create(reference_draft(root()));
    // Written by hand because the declared length has to disagree with the body: one byte over the
    // limit is announced, but only the first line of a PDF is sent.
    const std::string head = "POST /api/v1/profiles/" + std::to_string(saved.profile_id) +
                             "/samples HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.token() +
                             "\r\nContent-Length: " + std::to_string(MAX_UPLOAD_BODY_BYTES + 1) + "\r\n\r\n%PDF-1.7\n";
    // The answer arrives although the body never does, so the decision can rest on the
    // Content-Length header alone. A server that waited for the body would not reply like this.
    const std::string reply = raw_exchange(host.server().port(), head);
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 400")) << reply;
    EXPECT_NE(reply.find(R"({"error":"Example PDF must be under 100 MB"})"), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(host.folder() / "data" / "profile_samples"));
    EXPECT_TRUE(failures().empty());

    // A body that ends before its declared length stores nothing.
    const std::string short_body = "POST /api/v1/profiles/" + std::to_string(saved.profile_id) +
                                   "/samples HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + host.token() +
                                   "\r\nContent-Length: 5000\r\n\r\n%PDF-1.7\nonly part";
    const std::string cut = raw_exchange(host.server().port(), short_body);
    // The form of the refusal is left open, even no reply at all; only success is ruled out.
    EXPECT_FALSE(cut.starts_with("HTTP/1.0 201")) << cut;
    const fs::path folder = host.folder() / "data" / "profile_samples" / std::to_string(saved.profile_id);
    // The folder may have been made before the body broke off. That is accepted as long as nothing
    // is left in it.
    if (fs::exists(folder)) {
        EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_TRUE(events_of(db(), "Upload Processing Profile Example PDF").empty());
}

TEST_F(ProfileRoutes, AFileSystemErrorClosesTheConnectionAndLeavesNoTemporary) {
    const SavedProfileVersion saved = create(reference_draft(root()));
    const fs::path samples = host.folder() / "data" / "profile_samples";
    const fs::path folder = samples / std::to_string(saved.profile_id);

    // The rename into place fails: no reply, no file, no temporary, no event.
    set_fault_hook([](std::string_view step) {
        if (step == "profile sample rename") throw RuntimeFailure("disk gone");
    });
    // The client sees a broken connection rather than an error status, hence the transport error.
    EXPECT_THROW(upload(saved.profile_id, numbered_pdf_bytes(1), "a.pdf"), HttpTransportError);
    // Must be cleared before the next upload, or that one would fail for the wrong reason.
    set_fault_hook(nullptr);
    // The folder remains, which shows that the upload got past creating it; its being empty shows
    // that the temporary was removed.
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // A file where the profile's folder belongs.
    fs::remove(folder);
    write_file_atomic(folder, "in the way");
    EXPECT_THROW(upload(saved.profile_id, numbered_pdf_bytes(1), "b.pdf"), HttpTransportError);
    // The file in the way is neither replaced nor changed by the failed upload.
    EXPECT_EQ(read_file(folder), "in the way");
    EXPECT_TRUE(events_of(db(), "Upload Processing Profile Example PDF").empty());
    EXPECT_TRUE(failures().empty());

    // A profile folder that is a link out of the storage is not written through.
    fs::remove(folder);
    const fs::path elsewhere = host.folder() / "elsewhere";
    fs::create_directories(elsewhere);
    // Stands at the very path where the upload would store its file; following it would write
    // outside the storage.
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_THROW(upload(saved.profile_id, numbered_pdf_bytes(1), "c.pdf"), HttpTransportError);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ProfileRoutes, DownloadsOnlyFromTheExampleStorage) {
    const fs::path samples = host.folder() / "data" / "profile_samples";
    // Placed by hand under "1" with no such profile in the database: the route judges the path
    // alone and does not look up a profile.
    make_numbered_pdf(samples / "1" / "inside.pdf", 1);
    // The folder name begins with "profile_samples", so comparing paths as plain text would
    // wrongly count it as inside.
    make_numbered_pdf(host.folder() / "data" / "profile_samples-old" / "sibling.pdf", 1);
    make_numbered_pdf(host.folder() / "outside.pdf", 1);
    // Lies inside the storage but points outside, so the check has to follow links before it
    // compares.
    fs::create_symlink(host.folder() / "outside.pdf", samples / "1" / "link.pdf");
    fs::create_directories(samples / "1" / "folder.pdf");
    struct Case {
        std::string path;
        long status;
        std::string error;
    };
    // Outside the storage gives 403, inside but not a readable file gives 404. A ".." is no fault
    // in itself: the path is resolved first, so the second case still ends inside and is served.
    const std::vector<Case> cases = {
        {(samples / "1" / "inside.pdf").string(), 200, ""},
        {(samples / "1" / ".." / "1" / "inside.pdf").string(), 200, ""},
        {(samples / "1" / "missing.pdf").string(), 404, "Example PDF is unavailable"},
        {(samples / "1" / "folder.pdf").string(), 404, "Example PDF is unavailable"},
        {(samples / ".." / ".." / "outside.pdf").string(), 403, "Example PDF is outside Ravlo storage"},
        {(host.folder() / "data" / "profile_samples-old" / "sibling.pdf").string(), 403,
         "Example PDF is outside Ravlo storage"},
        {(samples / "1" / "link.pdf").string(), 403, "Example PDF is outside Ravlo storage"},
        {(host.folder() / "data" / "ravlo.db").string(), 403, "Example PDF is outside Ravlo storage"},
        {"", 403, "Example PDF is outside Ravlo storage"},
    };
    for (const Case& test : cases) {
        const HttpResponse reply = host.get("/api/v1/profile-samples?path=" + test.path);
        EXPECT_EQ(reply.status, test.status) << test.path;
        if (test.status == 200) {
            // The PDF maker numbers its pages, so reading back page 1 shows that the body is the
            // whole PDF and not just a 200.
            EXPECT_EQ(page_numbers_bytes(reply.body), std::vector<int>{1});
        } else {
            EXPECT_EQ(reply_json(reply)["error"], test.error) << test.path;
        }
    }
}

// ---- Extraction tests -------------------------------------------------------------------------

TEST_F(ProfileRoutes, LocalTestRunsWithoutProviderAndIsListedWithUsage) {
    // Both examples name files that do not exist. The local test completes and passes them all the
    // same, so it does not depend on reading the PDFs.
    const SavedProfileVersion saved = create(reference_draft(root(), 2));
    const Json run = run_test(saved.version_id, Json::object());
    EXPECT_EQ(run["status"], "complete");
    EXPECT_EQ(run["test_mode"], "local");
    EXPECT_TRUE(run["provider"].is_null());
    EXPECT_EQ(run["bundle_count"], 2);
    EXPECT_EQ(run["passed_set_count"], 2);
    EXPECT_EQ(run["result"]["events"], (Json{"No-write test started", "Local checks complete"}));
    EXPECT_EQ(run["result"]["mode"], "local");
    // Usage is present even without a provider, with zero calls rather than a missing member.
    EXPECT_EQ(run["usage"]["calls"], 0);

    const Json listed = reply_json(host.get("/api/v1/profile-versions/" + std::to_string(saved.version_id) +
                                            "/test-runs"));
    ASSERT_EQ(listed["items"].size(), 1u);
    // The listing and the single-run route must describe a run in exactly the same way.
    EXPECT_EQ(listed["items"][0], run);

    const std::vector<AuditEvent> started = events_of(db(), "Start No-Write Extraction Test");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].details, (Json{{"mode", "local"}, {"test_run_id", run["id"]},
                                        {"version_id", saved.version_id}}));
    const std::vector<AuditEvent> completed = events_of(db(), "Complete No-Write Extraction Test");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].result, "success");
    EXPECT_EQ(completed[0].username, TEST_HOST_USERNAME);
    // The completion event repeats the counts of the run: two sets passed and none need attention.
    EXPECT_EQ(completed[0].details, (Json{{"attention", 0}, {"mode", "local"}, {"passed", 2},
                                          {"test_run_id", run["id"]}, {"version_id", saved.version_id}}));

    // Review: a complete run can be accepted.
    const std::string review_path = "/api/v1/profile-test-runs/" + std::to_string(run["id"].get<std::int64_t>()) +
                                    "/review";
    const HttpResponse reviewed = host.post(review_path, Json{{"review_status", "accepted"}});
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;
    const Json review = reply_json(reviewed);
    EXPECT_EQ(review["review_status"], "accepted");
    EXPECT_EQ(review["reviewed_by"], TEST_HOST_USERNAME);
    const std::vector<AuditEvent> reviews = events_of(db(), "Review No-Write Extraction Test");
    ASSERT_EQ(reviews.size(), 1u);
    EXPECT_EQ(reviews[0].category, "profile_test");
    EXPECT_EQ(reviews[0].details["test_run_id"], run["id"]);
    // An unknown review status is refused although the run exists and is complete, and leaves the
    // only failure event of this test.
    const HttpResponse bad_review = host.post(review_path, Json{{"review_status", "great"}});
    EXPECT_EQ(bad_review.status, 400);
    EXPECT_EQ(failures().size(), 1u);
}

TEST_F(ProfileRoutes, TestOfAVersionWithoutExamplesFails) {
    // A version without examples can be saved and its test is accepted with 202; the failure comes
    // from the job and is found only in the stored run.
    const SavedProfileVersion saved = create(reference_draft(root()));
    const Json run = run_test(saved.version_id, Json{{"mode", "local"}});
    EXPECT_EQ(run["status"], "failed");
    const std::string error = "Add at least one example PDF before testing.";
    // The store keeps the result's members in sorted order.
    EXPECT_EQ(run["result"], (Json{{"error", error},
                                   {"events", {"No-write test started", "Test failed: " + error}},
                                   {"safety", {{"archive_writes", 0}, {"pdf_writes", 0}, {"progress_json_writes", 0}}}}));
    const std::vector<AuditEvent> completed = events_of(db(), "Complete No-Write Extraction Test");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].result, "failed");
    // A failed run's event carries the error in place of the passed and attention counts.
    EXPECT_EQ(completed[0].details, (Json{{"error", error}, {"mode", "local"}, {"test_run_id", run["id"]},
                                          {"version_id", saved.version_id}}));
}

TEST_F(ProfileRoutes, AiTestNeedsConfirmationAndAConfiguredProvider) {
    const SavedProfileVersion saved = create(reference_draft(root(), 1));
    const std::string path = "/api/v1/profile-versions/" + std::to_string(saved.version_id) + "/test-runs";
    FakeAiServer server;
    // With false the host finds no provider access, which the 409 below depends on.
    ScopedAiEnvironment env(server, false);
    // Only the JSON value true confirms: a missing member, the text "true" and false are all
    // refused. The host has no provider either, so this 400 also shows that confirmation is
    // checked first.
    for (const Json& body : {Json{{"mode", "ai"}}, Json{{"mode", "ai"}, {"confirmed", "true"}},
                             Json{{"mode", "ai"}, {"confirmed", false}}}) {
        const HttpResponse reply = host.post(path, body);
        EXPECT_EQ(reply.status, 400) << body.dump();
        EXPECT_EQ(reply_json(reply)["error"], "Confirm the disclosed provider calls and estimated cost first");
    }
    const HttpResponse unconfigured = host.post(path, Json{{"mode", "ai"}, {"confirmed", true}});
    EXPECT_EQ(unconfigured.status, 409);
    EXPECT_EQ(reply_json(unconfigured)["error"], "AI provider access is not configured on the Ravlo Host");
    // These refusals come before a run is created. They leave no failure event, no start event, no
    // stored run and no provider call, although the first three answer with 400.
    EXPECT_TRUE(failures().empty());
    EXPECT_TRUE(events_of(db(), "Start No-Write Extraction Test").empty());
    EXPECT_EQ(reply_json(host.get(path))["items"], Json::array());
    EXPECT_EQ(server.request_count(), 0u);
}

// Adds a fake AI provider and a saved version whose two examples are really uploaded PDFs. A test
// queues the provider's replies, starts the run, then compares the stored run with the usage rows
// and the requests that reached the server.
class AiProfileTest : public ProfileRoutes {
protected:
    void SetUp() override {
        set_settings(db(), std::vector<std::pair<std::string, std::string>>{{"ai_provider", "anthropic"}, {"ai_model", "claude-opus-4-5"}});
        // The profile has to exist before its examples can be uploaded, as the upload path needs
        // its id. So the first version is empty and the second one refers to the stored files.
        const SavedProfileVersion first = create(reference_draft(root()));
        profile_id = first.profile_id;
        std::vector<std::string> paths;
        for (int i = 0; i < 2; ++i) {
            // Two pages, to agree with the page_count that reference_draft gives each example.
            const HttpResponse reply = upload(profile_id, numbered_pdf_bytes(2), "example" + std::to_string(i + 1));
            // ASSERT works here because SetUp returns void; a fatal failure in it also makes
            // GoogleTest skip the test body.
            ASSERT_EQ(reply.status, 201) << reply.body;
            paths.push_back(reply_json(reply)["path"].get<std::string>());
        }
        version_id = save(profile_id, reference_draft(root(), 2, paths)).version_id;
    }
    // Builds the provider's reply text for the one field. The reference is inserted without
    // escaping, so it must not hold quotes or backslashes.
    static std::string answer(const std::string& reference) {
        return R"({"reference": {"raw": ")" + reference + R"(", "cleaned": ")" + reference +
               R"(", "confidence": 0.97, "source_page": 1}})";
    }
    Json start_ai() const {
        const HttpResponse started = host.post("/api/v1/profile-versions/" + std::to_string(version_id) +
                                                   "/test-runs",
                                               Json{{"mode", "ai"}, {"confirmed", true}});
        EXPECT_EQ(started.status, 202) << started.body;
        return reply_json(started);
    }
    // Counts the rows in the table itself, so a call recorded twice shows up even if the run's own
    // summary looks right.
    std::int64_t usage_rows() const {
        return db().run([](Connection& c) {
            return c.query("SELECT COUNT(*) AS n FROM ai_usage").at(0).integer("n");
        });
    }

    // Declared before env, which is built from it, and so destroyed after it. Both go before the
    // host in the base class, but TearDown has already waited for the jobs by then.
    FakeAiServer server;
    ScopedAiEnvironment env{server};
    std::int64_t profile_id = 0;
    std::int64_t version_id = 0;
};

TEST_F(AiProfileTest, RunsToCompletionAndRecordsEachCallsUsageOnce) {
    // Replies are used in the order they are queued. "R-1" is what example1 expects; "WRONG"
    // differs from the "R-2" of example2, so that set needs attention.
    server.push_anthropic_text(answer("R-1"), 1234, 567);
    server.push_anthropic_text(answer("WRONG"), 100, 50);
    const Json started = start_ai();
    EXPECT_EQ(started["mode"], "ai");
    ASSERT_TRUE(wait_for_profile_test_jobs(std::chrono::seconds(30)));
    const Json run = reply_json(host.get("/api/v1/profile-test-runs/" +
                                         std::to_string(started["test_run_id"].get<std::int64_t>())));
    EXPECT_EQ(run["status"], "complete") << run.dump();
    EXPECT_EQ(run["provider"], "Anthropic");
    EXPECT_EQ(run["model"], "claude-opus-4-5");
    EXPECT_EQ(run["result"]["events"], (Json{"No-write test started", "Testing example1", "Testing example2",
                                             "AI extraction test complete"}));
    EXPECT_EQ(run["passed_set_count"], 1);
    EXPECT_EQ(run["attention_set_count"], 1);
    EXPECT_EQ(run["usage"]["calls"], 2);
    // The sum over both calls: 1234 + 100 = 1334 input units, and 567 + 50 = 617 output units in
    // the next line.
    EXPECT_EQ(run["usage"]["input_units"], 1334);
    EXPECT_EQ(run["usage"]["output_units"], 617);
    // One row per call: storing progress between the calls and the final result must not add the
    // same usage again.
    EXPECT_EQ(usage_rows(), 2);
    EXPECT_EQ(server.request_count(), 2u);
    const std::vector<AuditEvent> completed = events_of(db(), "Complete No-Write Extraction Test");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].details["passed"], 1);
    EXPECT_EQ(completed[0].details["attention"], 1);
    EXPECT_EQ(completed[0].details["mode"], "ai");
}

TEST_F(AiProfileTest, StoresInterimProgressWhileRunning) {
    FakeAiReply slow;
    slow.body = FakeJson{{"content", FakeJson::array({{{"type", "text"}, {"text", answer("R-1")}}})},
                         {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}
                    .dump();
    // Holds the first call for 1.5 seconds, so that polling every 20 ms has ample time to see the
    // run in progress.
    server.push_delay(std::chrono::milliseconds(1500), slow);
    server.push_anthropic_text(answer("R-2"));
    const Json started = start_ai();
    const std::string path = "/api/v1/profile-test-runs/" + std::to_string(started["test_run_id"].get<std::int64_t>());
    Json interim;
    // Bounds the polling, so a run that never shows progress fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const Json run = reply_json(host.get(path));
        // A run can be "running" before its first progress is stored, so the status alone is not
        // enough; "current" marks an interim result.
        if (run["status"] == "running" && run["result"].contains("current")) {
            interim = run["result"];
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still null if the loop ran out of time or the run finished without being seen in progress.
    ASSERT_FALSE(interim.is_null());
    // The job's thread carries its name (as far as the system keeps it: 15 bytes).
    bool named = false;
    // Linux lists each thread of the process here, and the host runs in this process. The check
    // must come while the first call is still held back, since the thread is gone after the job
    // ends.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // The comm file ends with a line break, so it is trimmed before it is compared.
        named = named || trim(read_file(task.path() / "comm")) ==
                             profile_test_thread_name(started["test_run_id"].get<std::int64_t>()).substr(0, 15);
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(interim["total"], 2);
    EXPECT_EQ(interim["bundle_count"], interim["current"]);
    // At least two, not exactly two: the second example may have begun by the time the result is
    // read.
    ASSERT_GE(interim["events"].size(), 2u);
    EXPECT_EQ(interim["events"][0], "No-write test started");
    EXPECT_EQ(interim["events"][1], "Testing example1");
    ASSERT_TRUE(wait_for_profile_test_jobs(std::chrono::seconds(30)));
    EXPECT_EQ(reply_json(host.get(path))["status"], "complete");
    EXPECT_EQ(usage_rows(), 2);
}

TEST_F(AiProfileTest, AFailingCallFailsTheRunAndKeepsTheUsageOfEarlierCalls) {
    server.push_anthropic_text(answer("R-1"), 1234, 567);
    // The first example succeeds and the second call fails, so the run has usage to keep when it
    // ends in failure.
    server.push_anthropic_error(500, "overloaded");
    const Json started = start_ai();
    ASSERT_TRUE(wait_for_profile_test_jobs(std::chrono::seconds(30)));
    const Json run = reply_json(host.get("/api/v1/profile-test-runs/" +
                                         std::to_string(started["test_run_id"].get<std::int64_t>())));
    EXPECT_EQ(run["status"], "failed");
    const std::string error = run["result"]["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    // The stored error text also appears in the last event, and the events from before the failure
    // are kept.
    EXPECT_EQ(run["result"]["events"],
              (Json{"No-write test started", "Testing example1", "Testing example2", "Test failed: " + error}));
    // Only the answered call counts. Its 1234 input units stay on the failed run, because they
    // were used whatever happened afterwards.
    EXPECT_EQ(run["usage"]["calls"], 1);
    EXPECT_EQ(run["usage"]["input_units"], 1234);
    EXPECT_EQ(usage_rows(), 1);
    const std::vector<AuditEvent> completed = events_of(db(), "Complete No-Write Extraction Test");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].result, "failed");
    EXPECT_EQ(completed[0].details["error"], error);
}

// ---- Readiness and the Shadow lock -------------------------------------------------------------

TEST_F(ProfileRoutes, ShadowLockChecksThePasswordAndTheReadiness) {
    ProcessingProfileDraft draft = reference_draft(root(), 3);
    // The version must be set to shadow mode before it is saved, as the lock applies to a stored
    // version.
    draft.schedule.mode = "shadow";
    const SavedProfileVersion saved = create(draft);
    const std::string lock_path = "/api/v1/profile-versions/" + std::to_string(saved.version_id) + "/lock-shadow";
    const std::string checks_path =
        "/api/v1/profile-versions/" + std::to_string(saved.version_id) + "/activation-checks";

    // The version is not ready either at this point, so the 403 shows that the password is checked
    // before the readiness.
    const HttpResponse wrong = host.post(lock_path, Json{{"password", "wrong password"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(reply_json(wrong)["error"], "Password incorrect");
    const std::vector<AuditEvent> refused = events_of(db(), "Activate Processing Profile Shadow Mode");
    // A wrong password is recorded under the activation's own action and not as a failed request,
    // so failures() stays empty to the end of this test.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].result, "failed");
    EXPECT_EQ(refused[0].details, (Json{{"reason", "password"}, {"version_id", saved.version_id}}));

    // Not ready: the folders are missing and no test was accepted.
    const HttpResponse not_ready = host.post(lock_path, Json{{"password", TEST_HOST_PASSWORD}});
    EXPECT_EQ(not_ready.status, 409);
    const Json refusal = reply_json(not_ready);
    EXPECT_EQ(refusal["error"], "Shadow Mode readiness checks failed");
    // The refusal carries the full list of checks, so a caller can show what is lacking without a
    // second request.
    EXPECT_EQ(refusal["ready"], false);
    EXPECT_EQ(refusal["checks"].size(), 8u);
    EXPECT_EQ(refusal["version_id"], saved.version_id);
    // Still the one event from the wrong password: a refusal for lack of readiness is not audited.
    EXPECT_EQ(events_of(db(), "Activate Processing Profile Shadow Mode").size(), 1u);

    // Meets the folder checks; the completed and accepted test run below meets the rest.
    for (const FolderLocation& folder : draft.folders) fs::create_directories(folder.path);
    const Json run = run_test(saved.version_id, Json{{"mode", "local"}});
    ASSERT_EQ(run["status"], "complete");
    ASSERT_EQ(host.post("/api/v1/profile-test-runs/" + std::to_string(run["id"].get<std::int64_t>()) + "/review",
                        Json{{"review_status", "accepted"}})
                  .status,
              200);
    const Json checks = reply_json(host.get(checks_path));
    EXPECT_EQ(checks["ready"], true) << checks.dump();
    // Readiness names the run it rests on, and the same id is written into the activation event
    // later.
    EXPECT_EQ(checks["accepted_test_run_id"], run["id"]);
    EXPECT_EQ(checks["can_activate_shadow"], true);
    EXPECT_EQ(checks["production_task_changed"], false);

    const HttpResponse locked = host.post(lock_path, Json{{"password", TEST_HOST_PASSWORD}});
    ASSERT_EQ(locked.status, 200) << locked.body;
    EXPECT_EQ(reply_json(locked), (Json{{"status", "shadow"}, {"version_id", saved.version_id}}));
    const Json listing = reply_json(host.get("/api/v1/profiles"));
    EXPECT_EQ(listing["items"][0]["status"], "shadow");
    EXPECT_EQ(listing["items"][0]["locked_version_id"], saved.version_id);
    const std::vector<AuditEvent> events = events_of(db(), "Activate Processing Profile Shadow Mode");
    ASSERT_EQ(events.size(), 2u);
    // The newest event comes first: the success is at 0 and the refused password at 1.
    EXPECT_EQ(events[0].result, "success");
    EXPECT_EQ(events[0].details, (Json{{"accepted_test_run_id", run["id"]}, {"live_mode_blocked", true},
                                       {"production_task_changed", false}, {"version_id", saved.version_id}}));
    EXPECT_TRUE(failures().empty());
}

// A plain TEST without the fixture, because the host must be started with its own options.
TEST(ProfileRoutesFromAnotherComputer, ShadowLockIsHostOnly) {
    TestHostOptions options;
    // Replaces the address the server sees for each caller, so local requests appear to come from
    // another computer on the network.
    options.server.peer_address = [](const std::string&) { return std::string("192.168.1.20"); };
    TestHost host(std::move(options));
    const HttpResponse listing = host.get("/api/v1/profiles");
    ASSERT_EQ(listing.status, 200);
    // The listing is open to other computers but tells them in advance that activation is not.
    EXPECT_EQ(reply_json(listing)["can_activate_shadow"], false);
    // Version 1 does not exist and the password is wrong; the 403 with its own text shows that the
    // caller's address is checked before both.
    const HttpResponse reply = host.post("/api/v1/profile-versions/1/lock-shadow", Json{{"password", "x"}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply_json(reply)["error"], "Shadow Mode activation is available on the host only");
    // Not even a failed activation is recorded, unlike a wrong password given on the host.
    EXPECT_TRUE(list_audit_events(host.database()).empty());
    // The folder test is open to every signed-in computer.
    EXPECT_EQ(host.post("/api/v1/profiles/test-folders", Json{{"folders", Json::array()}}).status, 200);
}

}  // namespace
}  // namespace ravlo::test
