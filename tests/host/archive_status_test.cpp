/*
 * Checks how the dashboard record follows from the settings, the archive's folders and the
 * progress file, and when a listing of the customer folders may be reused. The fixture builds a
 * real folder tree and stores its paths as settings; a test then changes a file, folder or setting
 * and reads the record again. The cache tests compare cached reads with a direct one and use the
 * listings() counter to tell reuse from a new listing. They sleep for real, because a folder must
 * have been unchanged for a while before its listing is kept.
 */
#include "host/archive_status.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store/database_accounts.h"
#include "fixtures/checks.h"
#include "fixtures/env_guard.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::keys_of;
using test::make_numbered_pdf;

// An archive tree whose path settings go through a real store.
class DashboardTest : public ::testing::Test {
protected:
    // Guards the COMPUTERNAME variable, which the fixture sets to a fixed name so that the
    // expected host does not depend on the machine.
    DashboardTest() : computer_("COMPUTERNAME") {
        for (const char* folder : {"scanned", "attention", "sorted", "quarantine", "ravlo_logs"})
            fs::create_directories(root() / folder);
        // The progress path is stored but no file is written there, so a test starts without a
        // progress record unless it calls progress().
        store({{"scanned_path", (root() / "scanned").string()},
               {"attention_path", (root() / "attention").string()},
               {"sorted_path", (root() / "sorted").string()},
               {"quarantine_path", (root() / "quarantine").string()},
               {"progress_path", (root() / "ravlo_logs" / "progress.json").string()},
               {"archive_root", root().string()},
               {"cutover_state", "live"}});
        computer_.set("NAS-HOST-1");
    }

    fs::path root() const { return tree_.path(); }
    void store(const SettingsMap& values) const { set_settings(database_.database(), values); }
    // Fetches the settings anew on each call, so a store() made just before is seen.
    DashboardRecord dashboard() const { return read_dashboard(get_settings(database_.database())); }
    void progress(const std::string& text) const { tree_.write("ravlo_logs/progress.json", text); }

    test::TempDir tree_;
    test::TestDatabase database_;
    test::EnvGuard computer_;
};

TEST_F(DashboardTest, CountsOnlyTheFirstLevelOfEachFolder) {
    make_numbered_pdf(root() / "scanned" / "Bundle1.pdf", 1);
    // The ending is matched without regard to case, so this one counts.
    make_numbered_pdf(root() / "scanned" / "Bundle2.PDF", 1);
    tree_.write("scanned/notes.txt", "x");
    // A partial copy has .pdf inside its name but ends in .tmp, so it must not count as waiting.
    tree_.write("scanned/.Bundle3.pdf.0123.tmp", "partial");
    fs::create_directories(root() / "scanned" / "folder.pdf");  // a folder is no PDF file
    make_numbered_pdf(root() / "scanned" / "deeper" / "Bundle4.pdf", 1);
    // A link counts by its target: Linked.pdf leads to a real file and is the third waiting PDF,
    // while Dangling.pdf leads nowhere and adds nothing.
    fs::create_symlink(root() / "scanned" / "Bundle1.pdf", root() / "scanned" / "Linked.pdf");
    fs::create_symlink(root() / "missing.pdf", root() / "scanned" / "Dangling.pdf");

    make_numbered_pdf(root() / "attention" / "Unsafe.pdf", 1);
    make_numbered_pdf(root() / "attention" / "split" / "Nested.pdf", 1);

    // Each customer also gets a year folder. The expected count is 3, not 6, as only the first
    // level counts, and the stray file beside them is no customer.
    for (const char* customer : {"Acme Ltd", "Bolt & Co", "Crane"}) fs::create_directories(root() / "sorted" / customer / "2026");
    tree_.write("sorted/stray.pdf", "not a folder");

    make_numbered_pdf(root() / "quarantine" / "Held.pdf", 1);

    const DashboardRecord record = dashboard();
    EXPECT_TRUE(record.nas_connected);
    EXPECT_EQ(record.waiting_count, 3);     // Bundle1, Bundle2 and the link to Bundle1
    EXPECT_EQ(record.attention_count, 1);   // the nested PDF is not counted
    EXPECT_EQ(record.customer_count, 3);
    EXPECT_EQ(record.quarantine_count, 1);
    EXPECT_EQ(record.task_status, "Ravlo live");
    EXPECT_EQ(record.host_name, "NAS-HOST-1");
}

TEST_F(DashboardTest, UnreadableFoldersGiveNullCounts) {
    struct Case {
        const char* key;
        // The expected nas_connected when the folder named by key cannot be listed.
        bool connected;
    };
    const Case cases[] = {
        {"scanned_path", false},
        {"attention_path", false},
        {"sorted_path", false},
        {"quarantine_path", true},  // the quarantine folder does not count for the connection
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A new tree for each case, so exactly one of the four folders is broken at a time.
        test::TempDir other;
        for (const char* folder : {"scanned", "attention", "sorted", "quarantine"}) fs::create_directories(other / folder);
        SettingsMap settings = {{"scanned_path", (other / "scanned").string()},
                                {"attention_path", (other / "attention").string()},
                                {"sorted_path", (other / "sorted").string()},
                                {"quarantine_path", (other / "quarantine").string()}};
        // A file where the folder should be: the folder cannot be listed.
        fs::remove(settings[c.key]);
        // The last part of the setting's path is the folder's own name, such as "scanned", so the
        // file lands exactly where the folder was.
        other.write(fs::path(settings[c.key]).filename().string(), "not a folder");
        DashboardRecord record = read_dashboard(settings);
        EXPECT_EQ(record.nas_connected, c.connected);
        // The four checks together say that only the broken folder loses its count: for
        // "scanned_path" the waiting count is empty and the other three still hold a value.
        EXPECT_EQ(record.waiting_count.has_value(), std::string(c.key) != "scanned_path");
        EXPECT_EQ(record.attention_count.has_value(), std::string(c.key) != "attention_path");
        EXPECT_EQ(record.customer_count.has_value(), std::string(c.key) != "sorted_path");
        EXPECT_EQ(record.quarantine_count.has_value(), std::string(c.key) != "quarantine_path");

        // An empty setting names no folder (never the working folder).
        settings[c.key] = "";
        record = read_dashboard(settings);
        EXPECT_EQ(record.nas_connected, c.connected);
    }

    // With no settings at all, the read must still return a record instead of throwing.
    const DashboardRecord nothing = read_dashboard({});
    EXPECT_FALSE(nothing.nas_connected);
    // This tests whether the optionals hold a value, not whether they are zero: a count of 0 would
    // fail here, since an unknown count must stay distinct from an empty folder.
    EXPECT_FALSE(nothing.waiting_count || nothing.attention_count || nothing.customer_count || nothing.quarantine_count);
    EXPECT_EQ(nothing.last_run, Json());
    EXPECT_EQ(nothing.processed_total, 0);
}

TEST_F(DashboardTest, ProgressFileTotals) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        // A Json rather than a string, because the stored value is passed on with its own type, as
        // the case with 17 shows.
        Json last_run;
        std::int64_t processed;
        std::int64_t failed;
    };
    // An absent member counts as 0 and leaves the rest intact, but a processed or failed member of
    // the wrong type voids the whole record: with "failed" null, last_run is null and the total 0
    // although one file is listed. An object is accepted and counted by its members, so {"x": 1,
    // "y": 2} gives 2 failed.
    const Case cases[] = {
        {"missing file", nullptr, Json(), 0, 0},
        {"JSON list", R"([1, 2, 3])", Json(), 0, 0},
        {"not JSON", "{not json", Json(), 0, 0},
        {"invalid UTF-8", "{\"last_run\": \"\xff\xfe\", \"processed\": []}", Json(), 0, 0},
        {"full record",
         R"({"last_run": "2026-08-14 02:00:01", "processed": ["a.pdf", "b.pdf", "c.pdf"],
             "failed": [{"file": "d.pdf", "reason": "broken"}], "pending": [], "stopped_at": null, "extra": 1})",
         Json("2026-08-14 02:00:01"), 3, 1},
        {"members absent", R"({"last_run": "2026-08-14 02:00:01"})", Json("2026-08-14 02:00:01"), 0, 0},
        {"last_run null", R"({"last_run": null, "processed": ["a"]})", Json(), 1, 0},
        {"last_run kept as stored", R"({"last_run": 17, "failed": {"x": 1, "y": 2}})", Json(17), 0, 2},
        {"processed is a number", R"({"last_run": "x", "processed": 4, "failed": []})", Json(), 0, 0},
        {"failed is null", R"({"last_run": "x", "processed": ["a"], "failed": null})", Json(), 0, 0},
        {"failed is a flag", R"({"last_run": "x", "failed": true})", Json(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before, so that a case with no text really runs without
        // one.
        fs::remove(root() / "ravlo_logs" / "progress.json");
        if (c.text) progress(c.text);
        const DashboardRecord record = dashboard();
        EXPECT_EQ(record.last_run, c.last_run);
        EXPECT_EQ(record.processed_total, c.processed);
        EXPECT_EQ(record.failed_total, c.failed);
    }

    // A folder at the progress path cannot be read either.
    fs::remove(root() / "ravlo_logs" / "progress.json");
    // The path exists but is no file, so a check for existence alone would not be enough to read
    // it.
    fs::create_directories(root() / "ravlo_logs" / "progress.json");
    EXPECT_EQ(dashboard().processed_total, 0);
}

TEST_F(DashboardTest, TaskStatusAndHostName) {
    // The match is exact, including case: "Live" is not active, and neither is a state the
    // dashboard does not know.
    const std::pair<const char*, const char*> states[] = {
        {"live", "Ravlo live"}, {"rolled_back", "Not active"}, {"", "Not active"}, {"Live", "Not active"}, {"shadow", "Not active"}};
    for (const auto& [state, status] : states) {
        // Replaces the "live" the fixture stored; the other settings stay as they were.
        store({{"cutover_state", state}});
        EXPECT_EQ(dashboard().task_status, status) << state;
    }
    // An absent key is a different case from the empty value above, so it is erased from a copy of
    // the settings and read without the store.
    SettingsMap without = get_settings(database_.database());
    without.erase("cutover_state");
    EXPECT_EQ(read_dashboard(without).task_status, "Not active");

    // Without the variable the record falls back to a fixed name instead of an empty one.
    computer_.unset();
    EXPECT_EQ(dashboard().host_name, "Ravlo Host");
}

TEST_F(DashboardTest, JsonFormKeepsTheKeyOrderAndNulls) {
    progress(R"({"last_run": "2026-08-14 02:00:01", "processed": ["a.pdf"], "failed": []})");
    // Removing one folder puts a null beside the zeros of the empty folders, so the text below
    // shows both forms.
    fs::remove_all(root() / "quarantine");
    Json json = dashboard();
    const std::vector<std::string> keys = keys_of(json);
    EXPECT_EQ(keys, (std::vector<std::string>{"nas_connected", "waiting_count", "attention_count", "customer_count",
                                              "quarantine_count", "task_status", "host_name", "last_run",
                                              "processed_total", "failed_total"}));
    // Comparing the dumped text pins the order of the members as well as their values, which a
    // comparison of parsed objects might not.
    EXPECT_EQ(json.dump(),
              R"({"nas_connected":true,"waiting_count":0,"attention_count":0,"customer_count":0,"quarantine_count":null,)"
              R"("task_status":"Ravlo live","host_name":"NAS-HOST-1","last_run":"2026-08-14 02:00:01",)"
              R"("processed_total":1,"failed_total":0})");
}

// ---- the kept listing of the customer folders ----

using namespace std::chrono_literals;

// The names in a fixed order, with the count, to compare two listings.
std::string listing_text(const CustomerFolderEntries* entries) {
    // A folder that cannot be listed gets its own text, so it never compares equal to an empty
    // one, which gives "0:".
    if (entries == nullptr) return "unlistable";
    std::vector<std::string> names = entries->plain_names;
    // A directory is read in no fixed order, so two equal listings could differ without the sort.
    // Names B and A with a count of 2 give "2:A|B|".
    std::sort(names.begin(), names.end());
    std::string text = std::to_string(entries->folder_count) + ":";
    for (const auto& name : names) text += name + "|";
    return text;
}

// Reads the folder without any cache, as the truth a cached read is compared with.
std::string direct_listing(const fs::path& folder) {
    const auto entries = read_customer_folders(folder.string());
    return listing_text(entries ? &*entries : nullptr);
}

struct FolderChange {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // archive's path as their argument.
    void (*apply)(const fs::path& archive);
};

// Each change to the archive is seen by the next read, although the listing before it was
// kept; a change that touches only the file system's coarse clock tick is caught by the
// link count or the inode.
TEST(CustomerFolderListingCacheTest, EveryChangeToTheFoldersIsSeenByTheNextRead) {
    const FolderChange changes[] = {
        {"folder added", [](const fs::path& a) { fs::create_directory(a / "Delta Ltd"); }},
        {"folder removed", [](const fs::path& a) { fs::remove(a / "Beta Ltd"); }},
        {"folder renamed", [](const fs::path& a) { fs::rename(a / "Beta Ltd", a / "Beta Limited"); }},
        {"file added", [](const fs::path& a) { std::ofstream(a / "notes.txt") << "x"; }},
        {"link to a folder added", [](const fs::path& a) { fs::create_directory_symlink(a / "Alpha Ltd", a / "Link"); }},
        {"archive replaced by another folder",
         [](const fs::path& a) {
             // The old folder is moved aside, not deleted, so it keeps its inode number and the
             // new folder at the same path must have another one.
             fs::rename(a, a.string() + ".old");
             fs::create_directories(a / "Other Ltd");
         }},
        {"archive removed", [](const fs::path& a) { fs::remove_all(a); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        test::TempDir tree;
        const fs::path archive = tree / "sorted";
        for (const char* name : {"Alpha Ltd", "Beta Ltd", "Gamma Ltd"}) fs::create_directories(archive / name);
        // A listing is kept once the folder has been unchanged for 100 ms, and then for at most 60
        // s, far longer than this test needs.
        CustomerFolderListingCache cache(100ms, 60s);
        std::this_thread::sleep_for(150ms);  // the folder's times are now settled

        EXPECT_EQ(listing_text(cache.read(archive.string()).get()), direct_listing(archive));
        EXPECT_EQ(listing_text(cache.read(archive.string()).get()), direct_listing(archive));
        // Equal text cannot show whether the second read went to the disk; the counter can. One
        // listing for two reads means the kept one was used.
        EXPECT_EQ(cache.listings(), 1U) << "an unchanged settled folder is listed again";

        change.apply(archive);
        EXPECT_EQ(listing_text(cache.read(archive.string()).get()), direct_listing(archive));
        // Exactly one more listing, also when the archive is gone: the failed attempt is counted
        // too.
        EXPECT_EQ(cache.listings(), 2U);
    }
}

TEST(CustomerFolderListingCacheTest, AListingIsKeptOnlyWhenSettledLinkFreeAndYoung) {
    test::TempDir tree;
    const fs::path archive = tree / "sorted";
    fs::create_directories(archive / "Alpha Ltd");

    // Changed just now: the times may not yet show a change in the same clock tick.
    CustomerFolderListingCache fresh(60s, 60s);
    fresh.read(archive.string());
    fresh.read(archive.string());
    EXPECT_EQ(fresh.listings(), 2U);

    std::this_thread::sleep_for(150ms);
    // The same folder with a shorter settling time: 150 ms of rest is more than the 100 ms asked
    // for, so the second read reuses the first.
    CustomerFolderListingCache settled(100ms, 60s);
    settled.read(archive.string());
    settled.read(archive.string());
    EXPECT_EQ(settled.listings(), 1U);

    CustomerFolderListingCache short_lived(100ms, 100ms);
    short_lived.read(archive.string());
    std::this_thread::sleep_for(150ms);  // older than its longest keep
    // The folder is settled and unchanged, so age alone forces this second listing: 150 ms against
    // a longest keep of 100 ms.
    short_lived.read(archive.string());
    EXPECT_EQ(short_lived.listings(), 2U);

    // A link's target can change without touching the archive: never kept.
    fs::create_directory_symlink(tree / "elsewhere", archive / "Link");
    // Adding the link changed the archive's own times. Waiting until they settle leaves the link
    // as the only reason not to keep the listing.
    std::this_thread::sleep_for(150ms);
    CustomerFolderListingCache with_link(100ms, 60s);
    EXPECT_EQ(with_link.read(archive.string())->folder_count, 1);  // the link's target is missing
    // The target lies outside the archive, so creating it leaves the archive's times and link
    // count as they were; a kept listing would still say 1.
    fs::create_directory(tree / "elsewhere");
    EXPECT_EQ(with_link.read(archive.string())->folder_count, 2);
    EXPECT_EQ(with_link.listings(), 2U);

    // A missing folder and an empty path both give a null pointer, not an empty listing, so
    // callers must check before they use the result.
    EXPECT_EQ(with_link.read((tree / "missing").string()), nullptr);
    EXPECT_EQ(with_link.read(""), nullptr);
}

}  // namespace
}  // namespace ravlo
