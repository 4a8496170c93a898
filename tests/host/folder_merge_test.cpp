/*
 * Exercises customer folders in a real temporary archive: suggesting similar names, merging one
 * folder into another, and undoing that merge from its recovery record. A preview yields a plan,
 * executing the plan writes a recovery folder with a manifest, and a second preview made from that
 * manifest yields the undo plan. A plan describes the disk as it was when previewed, so tests
 * change files or inject faults before or during execution and expect a refusal or a rollback.
 * Snapshots of contents and nanosecond times let them compare whole folders exactly.
 */
#include "host/folder_merge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "support/errors.h"
#include "support/files.h"
#include "fixtures/guards.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "support/json_text.h"
#include "support/regex.h"
#include "support/times.h"

namespace ravlo {
namespace {

using test::make_numbered_pdf;
using test::slurp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An archive on disk (customer folders in "sorted", recovery beside it) whose settings live
// in a real store.
class Archive {
public:
    // The paths are made canonical because the tests compare them as text, and a temporary folder
    // may be reached through a link. The recovery folder is named in the settings but not created,
    // so tests can take its absence as proof that a merge stopped before writing.
    Archive() {
        sorted_ = fs::canonical(db_.folder().path()) / "archive" / "sorted";
        recovery_ = fs::canonical(db_.folder().path()) / "archive" / "Ravlo Recovery";
        fs::create_directories(sorted_);
        set_settings(db_.database(), SettingsMap{{"sorted_path", sorted_.string()}, {"recovery_path", recovery_.string()}});
    }

    // Read from the store on every call, so a test that changes a setting sees it in its next
    // preview.
    SettingsMap settings() const { return get_settings(db_.database()); }
    const Database& database() const { return db_.database(); }
    const fs::path& sorted() const { return sorted_; }
    const fs::path& recovery() const { return recovery_; }

    // Creates the folder if it is not there yet and accepts one that exists, so a test may call it
    // for the path alone. A name with separators creates the whole chain.
    fs::path folder(const std::string& name) const {
        fs::create_directories(sorted_ / name);
        return sorted_ / name;
    }
    // A real PDF below the archive; `first` makes its content differ from others.
    fs::path pdf(const std::string& relative, int first = 1, int pages = 1) const {
        // The helper takes the page count before the first number, the reverse of this method's
        // order. Tests rely on equal numbers giving equal bytes: Same.pdf made with 5 in both
        // folders has to count as identical.
        return make_numbered_pdf(sorted_ / relative, pages, first);
    }
    fs::path write(const std::string& relative, const std::string& content) const {
        fs::create_directories((sorted_ / relative).parent_path());
        write_file_atomic(sorted_ / relative, content);
        return sorted_ / relative;
    }

private:
    // Declared first because the constructor derives both paths from this database's folder; the
    // archive lies beside the store in the same temporary folder.
    test::TestDatabase db_;
    fs::path sorted_;
    fs::path recovery_;
};

// Everything below a folder: relative path to content (files) or "<dir>", with the file's
// nanosecond time.
struct Item {
    // A folder is marked by the text "<dir>" and has a time too, so a lost empty folder or a
    // changed folder time shows up in a comparison.
    std::string content;
    std::int64_t mtime_ns = 0;
    // Compares content and time together, so two equal trees match in names, bytes and
    // nanoseconds.
    bool operator==(const Item&) const = default;
};
using Tree = std::map<std::string, Item>;

// Reads a whole tree into a sorted map. The root itself has no entry, so its own time is not part
// of a comparison.
Tree snapshot(const fs::path& root) {
    Tree tree;
    // A missing root gives an empty tree instead of an exception, so tests can take a snapshot
    // even after the folder was renamed away.
    if (!fs::exists(root)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Relative keys let a folder be compared with its recovery copy, which lies under a
        // different root.
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_directory())
            tree[relative] = Item{"<dir>", file_mtime_ns(entry.path())};
        else
            tree[relative] = Item{slurp(entry.path()), file_mtime_ns(entry.path())};
    }
    return tree;
}

// Keeps the order of the list, because suggestions are expected best first.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item.get<std::string>());
    return names;
}

// Returns a reference into the inventory, so the caller must keep that object alive while using
// it. An unknown name throws, which fails the test with the name in the message.
const Json& item_named(const Json& inventory, const std::string& name) {
    for (const auto& item : inventory["items"])
        if (item["name"] == name) return item;
    throw std::runtime_error("no folder " + name);
}

// Turns a call into its error text, so one comparison checks both that it failed and why. A call
// that succeeds gives a fixed text that matches none of the expected messages.
template <typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// Splits the nanoseconds into the seconds and remainder that the system call wants:
// 1'700'000'000'123'456'789 becomes 1'700'000'000 s and 123'456'789 ns. Access and modification
// time get the same value. A failed assertion leaves only this helper; the calling test is marked
// failed but goes on.
void set_mtime_ns(const fs::path& path, std::int64_t ns) {
    const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}


// ---------------------------------------------------------------------------------------
// Suggestions

TEST(FolderSuggestions, SimilarNamesWithinTheirBucketOnly) {
    // These are 31 characters. With 19 differing ones appended, two names of 50 share 31, and 2 *
    // 31 / 100 is exactly 0.62, the lowest score that still counts as similar.
    const std::string long_common = "abcdefghijklmnopqrstuvwxyz01234";
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::map<std::string, std::vector<std::string>> similar;  // folders not named: none
        // Counts pairs, not list entries: two folders that name each other count once, and so does
        // a pair where just one names the other.
        std::size_t similarity_count;
    };
    // A score is twice the matched characters divided by the length of both names. "Smith Ltd" and
    // "Smith Limited" match in 9 of 9 and 13 characters, so 18 / 22 gives 0.82. In the Acme case
    // the pair Acme and Acme Ltd still counts although Acme's own list is full: three pairs of
    // Acme with a numbered name, three among the numbered names, and this one make 7. Near the
    // limit, 10 / 16 is 0.625 and passes, while 16 / 26 is 0.615 and fails.
    const std::vector<Case> cases = {
        {"legal form spelled out (0.82); J Smith Ltd is in another bucket although its ratio is 0.9",
         {"Smith Ltd", "Smith Limited", "J Smith Ltd"},
         {{"Smith Ltd", {"Smith Limited"}}, {"Smith Limited", {"Smith Ltd"}}},
         1},
        {"ampersand names share the bucket bro (0.67)", {"Brown & Sons", "Browns"},
         {{"Brown & Sons", {"Browns"}}, {"Browns", {"Brown & Sons"}}}, 1},
        {"at most three, best first, equal scores by name descending; a fourth (0.67) is left out",
         {"Acme", "Acme1", "Acme2", "Acme3", "Acme Ltd"},
         {{"Acme", {"Acme3", "Acme2", "Acme1"}},
          {"Acme1", {"Acme", "Acme3", "Acme2"}},
          {"Acme2", {"Acme", "Acme3", "Acme1"}},
          {"Acme3", {"Acme", "Acme2", "Acme1"}},
          {"Acme Ltd", {"Acme"}}},
         7},
        {"0.625 is similar, 0.6 is not", {"abcdexyz", "abcdeuvw", "abcpq", "abcrs"}, {{"abcdexyz", {"abcdeuvw"}}, {"abcdeuvw", {"abcdexyz"}}}, 1},
        {"exactly 0.62 is similar, 0.615 is not",
         {long_common + std::string(19, '5'), long_common + std::string(19, '6'), "abcdefghijklm", "abcdefghxyzwv"},
         {{long_common + std::string(19, '5'), {long_common + std::string(19, '6')}},
          {long_common + std::string(19, '6'), {long_common + std::string(19, '5')}}},
         1},
        {"the bucket counts letters and digits only, after full case folding",
         {"A-B", "ab", "STRASSE", "Straße"},
         {{"A-B", {"ab"}}, {"ab", {"A-B"}}, {"STRASSE", {"Straße"}}, {"Straße", {"STRASSE"}}},
         2},
        {"the score compares the folder's own name with the other (0.67 this way round, 0.53 the other): one-sided",
         {"abcbd", "abc d b db"}, {{"abcbd", {"abc d b db"}}}, 1},
        {"names without letters or digits share the empty bucket", {"--", "-- -"}, {{"--", {"-- -"}}, {"-- -", {"--"}}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new archive for each case, since folders left from another case would join the
        // comparison.
        Archive archive;
        for (const auto& name : c.folders) archive.folder(name);
        const Json inventory = list_customer_folders(archive.settings());
        ASSERT_EQ(inventory["count"], c.folders.size());
        for (const auto& name : c.folders) {
            // A folder the case does not mention must have an empty list, so unexpected
            // suggestions fail as well as missing ones.
            auto expected = c.similar.count(name) ? c.similar.at(name) : std::vector<std::string>{};
            EXPECT_EQ(names_of(item_named(inventory, name)["similar"]), expected) << name;
        }
        EXPECT_EQ(inventory["similarity_count"], c.similarity_count);
        EXPECT_EQ(inventory["ignored_count"], 0);
    }
}

TEST(FolderSuggestions, InventoryMembersOrderAndLinks) {
    Archive archive;
    archive.folder("beta");
    archive.folder("Alpha");
    archive.write("loose.pdf", "not a folder");
    // The link points to a real customer folder and has a name similar to Alpha, so it would show
    // up in the count or in Alpha's suggestions if links were followed.
    fs::create_directory_symlink(archive.sorted() / "beta", archive.sorted() / "Alpha link");
    // The digits below the microsecond are there on purpose: the expected text ends in .123456, so
    // 123'456'789 ns is cut off and not rounded up to .123457.
    set_mtime_ns(archive.sorted() / "Alpha", 1'700'000'000'123'456'789);

    const Json inventory = list_customer_folders(archive.settings());
    ASSERT_EQ(inventory["count"], 2);  // the link and the file are no customer folders
    std::vector<std::string> keys;
    // Walks the members as stored. The expected order is not alphabetical, so the listing has to
    // keep the order in which members were added.
    for (const auto& [key, value] : inventory.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("items", "count", "root", "similarity_count", "ignored_count"));
    EXPECT_EQ(inventory["root"], archive.sorted().string());
    const Json& first = inventory["items"][0];
    EXPECT_EQ(first["name"], "Alpha");  // case-folded order
    EXPECT_EQ(inventory["items"][1]["name"], "beta");
    // Compares the serialized text, which makes the member order count as well as the values. The
    // counts and the size are null: the listing leaves them open instead of reporting zero for a
    // folder it has not measured.
    EXPECT_EQ(first.dump(), Json({{"name", "Alpha"},
                                  {"path", (archive.sorted() / "Alpha").string()},
                                  {"file_count", nullptr},
                                  {"pdf_count", nullptr},
                                  {"size_bytes", nullptr},
                                  {"modified_at", "2023-11-14T22:13:20.123456+00:00"},
                                  {"similar", Json::array()}})
                                .dump());

    // An archive path that does not exist or is blank gives an empty listing, not an error.
    SettingsMap missing = archive.settings();
    missing["sorted_path"] = (archive.sorted() / "nowhere").string();
    EXPECT_EQ(list_customer_folders(missing)["count"], 0);
    missing["sorted_path"] = "";
    EXPECT_EQ(list_customer_folders(missing)["count"], 0);
}

TEST(FolderSuggestions, IgnoredPairFromTheStoreLeavesBothLists) {
    Archive archive;
    for (const char* name : {"Smith Ltd", "Smith Limited", "Smith Ltd."}) archive.folder(name);
    // The pair is given in other letter case and in reverse order, yet it must hide the suggestion
    // between the folders as they are spelled on disk.
    ignore_folder_similarities(archive.database(), {{"SMITH LIMITED", "smith ltd"}}, "tester");
    const auto ignored = folder_similarity_ignores(archive.database());
    ASSERT_EQ(ignored.size(), 1u);
    // The key is the same whichever name comes first and however it is capitalized, so one stored
    // entry covers the pair in both directions.
    EXPECT_EQ(*ignored.begin(), similarity_pair_key("Smith Ltd", "Smith Limited"));

    const Json inventory = list_customer_folders(archive.settings(), ignored);
    EXPECT_EQ(names_of(item_named(inventory, "Smith Ltd")["similar"]), std::vector<std::string>{"Smith Ltd."});
    EXPECT_EQ(names_of(item_named(inventory, "Smith Limited")["similar"]), std::vector<std::string>{"Smith Ltd."});
    EXPECT_EQ(names_of(item_named(inventory, "Smith Ltd.")["similar"]),
              (std::vector<std::string>{"Smith Ltd", "Smith Limited"}));
    // Three similar names form three pairs; with one ignored, the two pairs that involve "Smith
    // Ltd." remain.
    EXPECT_EQ(inventory["similarity_count"], 2);
    EXPECT_EQ(inventory["ignored_count"], 1);
}

// Runs a chain of changes against one cache. After each step the cached answer must equal an
// uncached one, and the computation counter tells whether names were compared again.
TEST(FolderSuggestions, CachedSuggestionsAnswerAsTheComparisonAndCompareOnlyAfterAChange) {
    Archive archive;
    for (const char* name : {"Smith Ltd", "Smith Limited", "Brown & Sons", "Browns", "Zenith Paper"})
        archive.folder(name);
    FolderSuggestionCache cache;
    // Starts empty and is replaced by the step that ignores a pair; the loop passes its current
    // value to every read.
    std::set<std::string> ignored;
    struct Step {
        const char* what;
        std::function<void()> change;
        bool compares;
    };
    // The steps build on each other and must stay in this order: "Brownes" can be removed only
    // after the rename has made it, and the last step needs the ignored pair already in place.
    const std::vector<Step> steps = {
        {"first read", [] {}, true},
        {"nothing changed", [] {}, false},
        {"a file beside the folders is no customer folder", [&] { archive.write("loose.pdf", "x"); }, false},
        {"a similar folder added", [&] { archive.folder("Smith Ltd."); }, true},
        {"a folder renamed", [&] { fs::rename(archive.sorted() / "Browns", archive.sorted() / "Brownes"); }, true},
        {"a folder replaced by a link of its name",
         [&] {
             // Plain remove works because the folder is empty. The name stays in the archive but
             // now belongs to a link, so the set of customer folders shrinks and the cached result
             // no longer applies.
             fs::remove(archive.sorted() / "Smith Limited");
             fs::create_directory_symlink(archive.sorted() / "Zenith Paper", archive.sorted() / "Smith Limited");
         },
         true},
        {"a folder removed", [&] { fs::remove(archive.sorted() / "Brownes"); }, true},
        {"a pair ignored",
         [&] {
             ignore_folder_similarities(archive.database(), {{"Smith Ltd", "Smith Ltd."}}, "tester");
             ignored = folder_similarity_ignores(archive.database());
         },
         true},
        {"nothing changed after all that", [] {}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Read after the change and before the listing, so the difference covers the cached
        // listing alone.
        const std::size_t before = cache.computations();
        const Json cached = list_customer_folders(archive.settings(), ignored, &cache);
        // The second listing gets no cache and serves as the reference, so a stale cache entry
        // shows as a difference in the text.
        EXPECT_EQ(cached.dump(), list_customer_folders(archive.settings(), ignored).dump());
        EXPECT_EQ(cache.computations() - before, step.compares ? 1u : 0u);
        // The separate count function must agree with the listing when given the same folders,
        // ignored pairs and cache.
        EXPECT_EQ(folder_similarity_count(plain_customer_folders(archive.sorted().string()), ignored, &cache),
                  cached["similarity_count"].get<std::size_t>());
    }
    // "Smith Ltd" and "Smith Ltd." are the last similar pair left after the steps, and that pair
    // is ignored.
    EXPECT_EQ(list_customer_folders(archive.settings(), ignored, &cache)["similarity_count"], 0);  // all ignored

    // The same folders listed in another order are the same folders.
    std::vector<std::string> names = plain_customer_folders(archive.sorted().string());
    // The cache hands out a shared pointer, so the comparison below asks for the very same result
    // object, not merely an equal one.
    const auto first = cache.get(names, ignored);
    std::reverse(names.begin(), names.end());
    const std::size_t before = cache.computations();
    EXPECT_EQ(cache.get(names, ignored), first);
    EXPECT_EQ(cache.computations(), before);
}

// Sixteen threads ask for the same new set of names at the same moment. One of them has to do the
// comparison and the others have to receive its result.
TEST(FolderSuggestions, ThreadsAskingForNewFoldersAtOnceCompareThemOnce) {
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(fmt::format("Customer {} Ltd", i));
    FolderSuggestionCache cache;
    // Fills the cache with another set first, so the threads meet a cache that holds something
    // else. This is the first of the two computations expected below.
    cache.get({"Someone Else"}, {});
    // Holds the threads until all sixteen have arrived; without it the first could finish before
    // the last was started, and the test would show nothing about simultaneous calls.
    std::latch start(16);
    // Sized in advance so that each thread writes its own element and the vector never moves while
    // they run.
    std::vector<std::shared_ptr<const FolderSuggestions>> results(16);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop changes it while threads are starting.
        // The references stay valid because the threads are joined before those objects go away.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            results[t] = cache.get(names, {});
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.computations(), 2u);
    // Compares pointers: the threads share one result object.
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    EXPECT_EQ(results[0]->similarity_count, suggest_similar_folders(names, {}).similarity_count);
    // Makes sure the names really have similar pairs, as two empty results would also agree.
    EXPECT_GT(results[0]->similarity_count, 0u);
}

// ---------------------------------------------------------------------------------------
// Merge preview

TEST(FolderMergePreview, RefusesBadFolders) {
    // Builds one archive that holds each kind of unusable folder, then checks the exact message
    // for each choice. The messages tell the user what to choose instead, so different mistakes
    // must not fall together.
    Archive archive;
    const fs::path source = archive.folder("Source");
    archive.pdf("Source/a.pdf");
    archive.folder("Destination");
    // Folders inside folders but no file at all: only files count as something to merge.
    archive.folder("Empty/only folders/inside");
    archive.folder("Source/nested");
    fs::create_directories(archive.sorted().parent_path() / "outside");
    // A second name for Destination. Choosing both must be recognized as the same folder, so paths
    // have to be compared after the link is resolved.
    fs::create_directory_symlink(archive.sorted() / "Destination", archive.sorted() / "Dest link");
    archive.folder("Linked");
    archive.pdf("Linked/a.pdf");
    // The link's target is an ordinary PDF in the archive, yet one linked file is enough to refuse
    // the whole source.
    fs::create_symlink(archive.sorted() / "Source" / "a.pdf", archive.sorted() / "Linked" / "b.pdf");

    struct Case {
        fs::path source;
        fs::path destination;
        std::string message;
    };
    const fs::path s = archive.sorted();
    // The archive root is refused like a folder outside it, as is a file inside a customer folder.
    // A folder below a customer folder gets its own message, because it is inside the archive but
    // not a direct child.
    const std::vector<Case> cases = {
        {s.parent_path() / "outside", s / "Destination", "Choose a customer folder inside the configured archive"},
        {s / "Missing", s / "Destination", "Choose a customer folder inside the configured archive"},
        {s / "Source" / "a.pdf", s / "Destination", "Choose a customer folder inside the configured archive"},
        {s, s / "Destination", "Choose a customer folder inside the configured archive"},
        {s / "Source" / "nested", s / "Destination", "Choose a direct customer folder inside the configured archive"},
        {s / "Source", s / "Source", "Source and destination must be different customer folders"},
        {s / "Destination", s / "Dest link", "Source and destination must be different customer folders"},
        {s / "Empty", s / "Destination", "The source customer folder contains no files"},
        {s / "Linked", s / "Destination", "Linked items cannot be merged: " + (s / "Linked" / "b.pdf").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string() + " -> " + c.destination.string());
        EXPECT_EQ(error_of([&] { preview_folder_merge(archive.settings(), c.source, c.destination); }), c.message);
    }
    SettingsMap no_archive = archive.settings();
    // Without a configured archive no folder can be inside it, so valid choices get the same
    // message as outside ones.
    no_archive["sorted_path"] = "";
    EXPECT_EQ(error_of([&] { preview_folder_merge(no_archive, source, s / "Destination"); }),
              "Choose a customer folder inside the configured archive");
}

// Follows one pair of folders through preview: first without decisions, then with different ones,
// and last with a folder standing where a file should go.
TEST(FolderMergePreview, ConflictsAndTheirDecisions) {
    Archive archive;
    archive.pdf("Source/Report.pdf", 1);
    archive.pdf("Source/Same.pdf", 5);
    archive.pdf("Source/sub/Deep.pdf", 7);
    // Hidden files are merged like others. The text is six bytes long, which is the 6 added to the
    // expected total below.
    archive.write("Source/.hidden", "hidden");
    archive.pdf("Destination/Report.pdf", 2);
    archive.pdf("Destination/Same.pdf", 5);
    const fs::path s = archive.sorted() / "Source";
    const fs::path d = archive.sorted() / "Destination";

    {
        const MergePlan plan = preview_folder_merge(archive.settings(), s, d);
        EXPECT_EQ(plan.source_path, s);
        EXPECT_EQ(plan.destination_name, "Destination");
        // Stops the test here on a wrong count, because the checks below index into the list.
        ASSERT_EQ(plan.file_count, 4);
        std::vector<std::string> order;
        for (const auto& record : plan.files) order.push_back(record.relative_path);
        EXPECT_THAT(order, ElementsAre(".hidden", "Report.pdf", "Same.pdf", "sub/Deep.pdf"));
        // Three outcomes by position: same name with other bytes, same name with the same bytes,
        // and no file of that name in the destination.
        EXPECT_EQ(plan.files[1].conflict, "different");
        EXPECT_EQ(plan.files[2].conflict, "identical");
        EXPECT_EQ(plan.files[3].conflict, "none");
        EXPECT_EQ(plan.files[3].action, "copy");
        EXPECT_EQ(plan.files[3].result_path, d / "sub" / "Deep.pdf");
        // An empty action means no decision was made; it counts as unresolved and blocks the
        // merge.
        EXPECT_EQ(plan.files[1].action, "");
        EXPECT_EQ(plan.files[2].action, "");  // an identical file needs a decision too
        EXPECT_EQ(plan.conflict_count, 2);
        EXPECT_EQ(plan.unresolved_count, 2);
        EXPECT_EQ(plan.total_bytes, static_cast<std::int64_t>(fs::file_size(s / "Report.pdf") + fs::file_size(s / "Same.pdf") +
                                                              fs::file_size(s / "sub/Deep.pdf") + 6));
        EXPECT_EQ(plan.files[1].destination_size, static_cast<std::int64_t>(fs::file_size(d / "Report.pdf")));
        EXPECT_EQ(plan.files[1].destination_modified_at, file_mtime_ns(d / "Report.pdf"));
        // No destination file means no size, which is kept apart from a size of zero.
        EXPECT_EQ(plan.files[3].destination_size, std::nullopt);
        EXPECT_EQ(error_of([&] { execute_folder_merge(plan); }), "Resolve every file conflict before merging");
        // The refusal comes before the recovery folder is created.
        EXPECT_FALSE(fs::exists(archive.recovery()));
    }

    struct Case {
        std::map<std::string, std::string> decisions;
        std::string report_action;
        fs::path report_result;
        std::int64_t unresolved;
        // When set, the preview itself must fail with this text and the other expectations are not
        // looked at.
        std::string error;
    };
    // Takes the first numbered name, so keeping both copies of Same.pdf has to move on to the next
    // number. It exists only in the destination and is therefore no conflict.
    archive.pdf("Destination/Same (2).pdf", 9);
    // Decisions are matched exactly: "Keep_Source" is not recognized, so Report.pdf stays
    // undecided and one conflict is left. "cancel" on a real conflict ends the preview with an
    // error.
    const std::vector<Case> cases = {
        {{{"Report.pdf", "keep_source"}, {"Same.pdf", "keep_destination"}}, "keep_source", d / "Report.pdf", 0, ""},
        {{{"Report.pdf", "keep_both_rename_source"}, {"Same.pdf", "keep_destination"}}, "keep_both_rename_source",
         d / "Report (2).pdf", 0, ""},
        {{{"Report.pdf", "Keep_Source"}, {"Same.pdf", "keep_destination"}}, "", d / "Report.pdf", 1, ""},
        {{{"Report.pdf", "keep_destination"}, {"Same.pdf", "cancel"}}, "", {}, 0, "Merge cancelled for Same.pdf"},
        {{{"sub/Deep.pdf", "cancel"}, {"Report.pdf", "keep_source"}, {"Same.pdf", "keep_source"}}, "keep_source",
         d / "Report.pdf", 0, ""},  // a decision for a file without conflict means nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report_action + " " + c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { preview_folder_merge(archive.settings(), s, d, c.decisions); }), c.error);
            continue;
        }
        const MergePlan plan = preview_folder_merge(archive.settings(), s, d, c.decisions);
        EXPECT_EQ(plan.files[1].action, c.report_action);
        EXPECT_EQ(plan.files[1].result_path, c.report_result);
        EXPECT_EQ(plan.unresolved_count, c.unresolved);
        // The plan keeps the decisions as they were given, including one it did not recognize and
        // one for a file without conflict.
        EXPECT_EQ(plan.decisions, c.decisions);
    }
    // The next free numbered name: Same (2).pdf is taken, so Same (3).pdf.
    const MergePlan both = preview_folder_merge(archive.settings(), s, d,
                                                {{"Report.pdf", "keep_destination"}, {"Same.pdf", "keep_both_rename_source"}});
    EXPECT_EQ(both.files[2].result_path, d / "Same (3).pdf");

    // A folder now stands where Deep.pdf would be placed. No decision can settle that, so the
    // preview refuses instead of reporting a conflict.
    fs::create_directories(d / "sub" / "Deep.pdf");
    EXPECT_EQ(error_of([&] { preview_folder_merge(archive.settings(), s, d); }),
              "Destination path is not a normal file: " + (d / "sub" / "Deep.pdf").string());
}

TEST(FolderMergePreview, LinkedFolderInTheDestinationRefuses) {
    // Following the link would place files in another customer's folder (or outside the
    // archive) and replace that customer's file, where no undo could reach them.
    Archive archive;
    archive.pdf("Source/2024/Report.pdf", 1);
    archive.pdf("Source/Top.pdf", 2);
    archive.pdf("Other/2024/Report.pdf", 3);
    archive.folder("Destination");
    // The link sits below the destination, at the path where 2024/Report.pdf would be written.
    fs::create_directory_symlink(archive.sorted() / "Other" / "2024", archive.sorted() / "Destination" / "2024");
    const Tree other_before = snapshot(archive.sorted() / "Other");
    // Tried without a decision and with one for the file behind the link, since a decision must
    // not open the way through it.
    for (const auto& decisions : std::vector<std::map<std::string, std::string>>{{}, {{"2024/Report.pdf", "keep_source"}}}) {
        EXPECT_EQ(error_of([&] {
                      preview_folder_merge(archive.settings(), archive.sorted() / "Source",
                                           archive.sorted() / "Destination", decisions);
                  }),
                  "Linked items cannot be merged: " + (archive.sorted() / "Destination" / "2024").string());
    }
    EXPECT_EQ(snapshot(archive.sorted() / "Other"), other_before);
}

TEST(FolderMergePreview, FilesComeInCaseFoldedPathOrder) {
    // Names are compared after full case folding, so "ß" sorts as "ss". Both last entries then
    // begin with "strasse", and "." sorts before "/", which puts straße.pdf ahead of
    // STRASSE/z.pdf. Plain byte order would instead put C/x.pdf ahead of a_sub/y.pdf.
    Archive archive;
    for (const char* name : {"b.pdf", "A.pdf", "C/x.pdf", "a_sub/y.pdf", "STRASSE/z.pdf", "straße.pdf"})
        archive.write(std::string("Source/") + name, name);
    archive.folder("Destination");
    const MergePlan plan =
        preview_folder_merge(archive.settings(), archive.sorted() / "Source", archive.sorted() / "Destination");
    std::vector<std::string> order;
    for (const auto& record : plan.files) order.push_back(record.relative_path);
    EXPECT_THAT(order, ElementsAre("A.pdf", "a_sub/y.pdf", "b.pdf", "C/x.pdf", "straße.pdf", "STRASSE/z.pdf"));
}

TEST(FolderMergePreview, PlanJsonMembersInOrder) {
    Archive archive;
    archive.pdf("Source/Report.pdf", 1);
    archive.pdf("Destination/Report.pdf", 2);
    const MergePlan plan = preview_folder_merge(archive.settings(), archive.sorted() / "Source",
                                                archive.sorted() / "Destination", {{"Report.pdf", "keep_source"}});
    // The implicit conversion gives the form in which the plan is sent and recorded; the merge's
    // manifest starts with these same members in this order.
    const Json json = plan;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("source_path", "destination_path", "source_name", "destination_name", "file_count",
                                  "total_bytes", "conflict_count", "unresolved_count", "files", "decisions",
                                  "recovery_root", "api_calls", "source_outcome"));
    std::vector<std::string> file_keys;
    for (const auto& [key, value] : json["files"][0].items()) file_keys.push_back(key);
    EXPECT_THAT(file_keys, ElementsAre("relative_path", "source_path", "destination_path", "size_bytes",
                                       "source_modified_at", "conflict", "action", "result_path",
                                       "destination_modified_at", "destination_size"));
    EXPECT_EQ(json["source_outcome"], "Removed only after verified recovery and destination copies");
    EXPECT_EQ(json["recovery_root"], archive.recovery().string());
    EXPECT_EQ(json["decisions"], Json({{"Report.pdf", "keep_source"}}));
    EXPECT_EQ(json["api_calls"], 0);
}

// ---------------------------------------------------------------------------------------
// Merge and undo

// Source: Report.pdf (conflict, keep_source), Same.pdf (identical, keep_destination),
// Other.pdf (conflict, keep_both_rename_source), sub/Deep.pdf and sub/deeper/x.txt (new),
// empty/ (an empty folder). Destination: Report.pdf, Same.pdf, Other.pdf, Own.pdf.
struct MergeScene {
    // The two paths below are initialized from the archive, so it has to be declared before them.
    Archive archive;
    fs::path source = archive.sorted() / "Smith Ltd";
    fs::path destination = archive.sorted() / "Smith Limited";
    std::map<std::string, std::string> decisions = {
        {"Report.pdf", "keep_source"}, {"Same.pdf", "keep_destination"}, {"Other.pdf", "keep_both_rename_source"}};

    // Covers each kind of result at once: a replaced file, a kept one, a renamed one, new files at
    // two depths, and an empty folder that only a full copy of the tree preserves.
    MergeScene() {
        archive.pdf("Smith Ltd/Report.pdf", 1, 2);
        archive.pdf("Smith Ltd/Same.pdf", 5);
        archive.pdf("Smith Ltd/Other.pdf", 11);
        archive.pdf("Smith Ltd/sub/Deep.pdf", 7, 3);
        archive.write("Smith Ltd/sub/deeper/x.txt", "notes");
        archive.folder("Smith Ltd/empty");
        archive.pdf("Smith Limited/Report.pdf", 2);
        archive.pdf("Smith Limited/Same.pdf", 5);
        archive.pdf("Smith Limited/Other.pdf", 12);
        archive.pdf("Smith Limited/Own.pdf", 20);
        // Set after the files are written, because adding an entry changes a folder's time. The
        // values end in single nanoseconds, so a copy that kept only microseconds would fail the
        // snapshot comparison.
        set_mtime_ns(source / "sub" / "deeper", 1'600'000'000'000'000'001);
        set_mtime_ns(source / "empty", 1'600'000'000'000'000'002);
        set_mtime_ns(source / "sub", 1'600'000'000'000'000'003);
    }
    // Previews the current disk and settings again on each call. A test that needs a stale plan
    // must therefore keep the one it got before its change.
    MergePlan plan() const { return preview_folder_merge(archive.settings(), source, destination, decisions); }
};

// The full path without faults: merge, check the destination, the manifest and the listing, undo,
// and compare both folders with their first snapshots. It ends by asking for the undo again.
TEST(FolderMerge, MergeWritesRecoveryAndUndoRestoresExactly) {
    MergeScene scene;
    const Tree source_before = snapshot(scene.source);
    const Tree destination_before = snapshot(scene.destination);
    const auto s = scene.source;
    const auto d = scene.destination;

    const Json result = execute_folder_merge(scene.plan());

    // The destination holds the merged files; the source folder is gone.
    EXPECT_FALSE(fs::exists(s));
    const Tree merged = snapshot(d);
    // The replacing file brings its content and its own time along, so the merged file does not
    // look newly edited.
    EXPECT_EQ(merged.at("Report.pdf").content, source_before.at("Report.pdf").content);
    EXPECT_EQ(merged.at("Report.pdf").mtime_ns, source_before.at("Report.pdf").mtime_ns);
    EXPECT_EQ(merged.at("Same.pdf").content, destination_before.at("Same.pdf").content);
    EXPECT_EQ(merged.at("Other.pdf").content, destination_before.at("Other.pdf").content);
    // The source's Other.pdf takes the free name, while the destination's file keeps its name and
    // bytes.
    EXPECT_EQ(merged.at("Other (2).pdf").content, source_before.at("Other.pdf").content);
    EXPECT_EQ(merged.at("sub/Deep.pdf").content, source_before.at("sub/Deep.pdf").content);
    EXPECT_EQ(merged.at("sub/deeper/x.txt").content, "notes");
    EXPECT_EQ(merged.at("Own.pdf").content, destination_before.at("Own.pdf").content);
    // Copies are written under temporary names first; none may be left once the merge is done.
    for (const auto& [path, item] : merged) EXPECT_THAT(path, ::testing::Not(HasSubstr(".tmp"))) << path;
    // The source is set aside under a hidden name beside the customer folders before it is
    // removed, so a leftover would show here as a name starting with a dot.
    for (const auto& entry : fs::directory_iterator(scene.archive.sorted()))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();

    // The recovery record.
    const fs::path manifest = result["manifest_path"].get<std::string>();
    // The manifest and the saved files share this folder, so one record holds what its undo needs.
    const fs::path folder = manifest.parent_path();
    EXPECT_EQ(folder.parent_path(), scene.archive.recovery());
    const std::string id = result["operation_id"];
    // The id is a random UUID in 32 hex digits without dashes: 12 digits, the version digit 4,
    // three digits, a variant digit from 8 to b, and 15 more.
    EXPECT_TRUE(Regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}").full_match(id)) << id;
    // The folder name joins the date, a six-digit time and the first eight digits of the id, which
    // ties it to the record inside.
    EXPECT_TRUE(Regex("folder_merge_\\d{4}-\\d\\d-\\d\\d_\\d{6}_" + id.substr(0, 8)).full_match(folder.filename().string()))
        << folder;
    const std::string text = slurp(manifest);
    Json written = parse_json(text);
    // Writing the parsed record again gives the same bytes, so the file follows the shared
    // indented style exactly.
    EXPECT_EQ(text, json_text(written, JsonStyle::Indented));
    EXPECT_NE(text.back(), '\n');
    Json without_path = result;
    // The returned object is the written record plus its own path, which the file itself does not
    // contain.
    without_path.erase("manifest_path");
    EXPECT_EQ(written, without_path);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("source_path", "destination_path", "source_name", "destination_name", "file_count",
                                  "total_bytes", "conflict_count", "unresolved_count", "files", "decisions",
                                  "recovery_root", "api_calls", "source_outcome", "operation_id", "completed_at",
                                  "recovery_folder", "source_backup", "created_paths", "replaced_paths",
                                  "source_removed"));
    EXPECT_EQ(written["source_backup"], (folder / "source" / "Smith Ltd").string());
    // Lists new files in merge order. Same.pdf stays out of both lists: the destination's copy was
    // kept, so an undo has nothing to do for it.
    EXPECT_EQ(written["created_paths"], Json({(d / "Other (2).pdf").string(), (d / "sub/Deep.pdf").string(),
                                              (d / "sub/deeper/x.txt").string()}));
    // Report.pdf is the one file that was overwritten. Its original is recorded with its backup,
    // since an undo has to put it back and not just delete the merged file.
    EXPECT_EQ(written["replaced_paths"],
              Json::array({Json{{"destination", (d / "Report.pdf").string()},
                                {"backup", (folder / "destination_items" / "Report.pdf").string()}}}));
    EXPECT_TRUE(parse_iso(written["completed_at"].get<std::string>()).has_value());
    EXPECT_EQ(snapshot(folder / "source" / "Smith Ltd"), source_before);  // complete, timestamps kept
    EXPECT_EQ(slurp(folder / "destination_items" / "Report.pdf"), destination_before.at("Report.pdf").content);

    // Listed as recoverable.
    const Json listing = list_merge_recoveries(scene.archive.settings());
    ASSERT_EQ(listing["count"], 1);
    // The count of 5 covers files alone, not the empty folder. The 3 conflicts are still reported
    // although decisions settled them, and the completion time of the undo is an empty text until
    // there is one.
    EXPECT_EQ(listing["items"][0].dump(),
              Json({{"manifest_path", manifest.string()},
                    {"operation_id", id},
                    {"completed_at", written["completed_at"]},
                    {"source_path", s.string()},
                    {"destination_path", d.string()},
                    {"file_count", 5},
                    {"conflict_count", 3},
                    {"recovery_folder", folder.string()},
                    {"recovery_available", true},
                    {"undo_completed", false},
                    {"undo_completed_at", ""}})
                  .dump());

    // The undo brings back both folders exactly.
    const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
    EXPECT_THAT(undo.blockers, IsEmpty());
    ASSERT_TRUE(undo.can_undo);
    EXPECT_EQ(undo.created_paths.size(), 3u);
    const Json undone = execute_undo_folder_merge(undo);
    EXPECT_EQ(snapshot(s), source_before);
    // Equal trees mean more than restored files: the folders the merge created in the destination
    // are gone as well.
    EXPECT_EQ(snapshot(d), destination_before);
    EXPECT_EQ(undone["source_restored"], true);
    EXPECT_EQ(undone["recovery_retained"], true);
    EXPECT_EQ(undone["summary"], UNDO_SUMMARY);
    // The undo writes its completion into the same manifest, which is how later listings and
    // previews know about it.
    const Json marked = parse_json(slurp(manifest));
    EXPECT_EQ(marked["undo_completed_at"], undone["undo_completed_at"]);
    EXPECT_EQ(marked["undo_source_restored"], s.string());
    EXPECT_EQ(slurp(manifest), json_text(marked, JsonStyle::Indented));
    EXPECT_TRUE(fs::exists(folder / "source" / "Smith Ltd"));  // recovery is never deleted

    const Json after = list_merge_recoveries(scene.archive.settings());
    EXPECT_EQ(after["items"][0]["undo_completed"], true);
    EXPECT_EQ(after["items"][0]["undo_completed_at"], marked["undo_completed_at"]);

    // A second undo is blocked.
    const UndoPlan again = preview_undo_folder_merge(scene.archive.settings(), manifest);
    // At least two, because the files the merge had created are now missing and may add blockers
    // of their own. The two that matter most come first.
    ASSERT_GE(again.blockers.size(), 2u);
    EXPECT_EQ(again.blockers[0], "This merge has already been undone");
    EXPECT_EQ(again.blockers[1], "The original source folder now exists");
    EXPECT_FALSE(again.can_undo);
    EXPECT_EQ(error_of([&] { execute_undo_folder_merge(again); }), "This merge cannot be safely undone");
}

// Changes the disk between preview and execution. The merge has to compare it with the plan before
// its first write and leave everything as it found it.
TEST(FolderMerge, RefusesWhenAnythingChangedSincePreview) {
    struct Case {
        const char* what;
        std::function<void(const MergeScene&)> change;
        std::string message;
    };
    // Shared by the cases for an edited, added or removed source file, which all lead to the same
    // advice.
    const std::string source_changed = "The source folder changed after preview; preview the merge again";
    const std::vector<Case> cases = {
        {"source file time", [](const MergeScene& m) { set_mtime_ns(m.source / "Same.pdf", 1'000'000'000'000'000'000); },
         source_changed},
        {"source file content, same size and time",
         [](const MergeScene& m) {
             // Both texts are five bytes long, so the size does not give the edit away. The time
             // is set just one nanosecond later, so comparing whole microseconds or seconds could
             // miss it too.
             const auto time = file_mtime_ns(m.source / "sub/deeper/x.txt");
             write_file_atomic(m.source / "sub/deeper/x.txt", "NOTES");
             set_mtime_ns(m.source / "sub/deeper/x.txt", time + 1);
         },
         source_changed},
        {"new source file", [](const MergeScene& m) { write_file_atomic(m.source / "empty/late.pdf", "late"); },
         source_changed},
        {"source file removed", [](const MergeScene& m) { fs::remove(m.source / "Other.pdf"); }, source_changed},
        {"destination conflict file",
         [](const MergeScene& m) { set_mtime_ns(m.destination / "Same.pdf", 1'000'000'000'000'000'000); },
         "The destination folder changed after preview; preview the merge again"},
        {"destination conflict file removed", [](const MergeScene& m) { fs::remove(m.destination / "Report.pdf"); },
         "The destination folder changed after preview; preview the merge again"},
        {"destination appeared",
         [](const MergeScene& m) { write_file_atomic(m.destination / "Other (2).pdf", "someone else"); },
         "Destination appeared after preview: "},
        {"destination folder appeared", [](const MergeScene& m) { fs::create_directories(m.destination / "sub/Deep.pdf"); },
         "Destination appeared after preview: "},
        {"source folder gone", [](const MergeScene& m) { fs::rename(m.source, m.source.parent_path() / "Elsewhere"); },
         "A selected customer folder is no longer available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MergeScene scene;
        // Taken before the change, so the plan describes a disk that no longer exists when it is
        // executed.
        const MergePlan plan = scene.plan();
        c.change(scene);
        // Taken after the change: the test asks whether the refused merge altered anything, not
        // whether the change itself happened. If the source was renamed away, both snapshots are
        // empty.
        const Tree source_before = snapshot(scene.source);
        const Tree destination_before = snapshot(scene.destination);
        // Compared as a part of the text, because two of the messages go on with the path
        // concerned.
        EXPECT_THAT(error_of([&] { execute_folder_merge(plan); }), HasSubstr(c.message));
        EXPECT_EQ(snapshot(scene.source), source_before);
        EXPECT_EQ(snapshot(scene.destination), destination_before);
        EXPECT_FALSE(fs::exists(scene.archive.recovery())) << "refused before anything was written";
    }
}

TEST(FolderMerge, WithoutARecoveryFolderNothingHappens) {
    MergeScene scene;
    // Writes this one setting; the archive path stays in the store, so previews go on working.
    set_settings(scene.archive.database(), SettingsMap{{"recovery_path", ""}});
    const Tree source_before = snapshot(scene.source);
    const MergePlan plan = scene.plan();
    // A preview needs no recovery folder and just reports it as empty. Only the execution insists
    // on one.
    EXPECT_EQ(plan.recovery_root, "");
    EXPECT_EQ(error_of([&] { execute_folder_merge(plan); }), "The recovery folder is not configured");
    EXPECT_EQ(snapshot(scene.source), source_before);
    // Without a recovery folder the listing is empty and not an error.
    EXPECT_EQ(list_merge_recoveries(scene.archive.settings())["count"], 0);

    // A recovery folder inside the source would copy the source into itself.
    set_settings(scene.archive.database(), SettingsMap{{"recovery_path", (scene.source / "recovery").string()}});
    // The plan is made again inside the call so that it picks up the new setting.
    EXPECT_EQ(error_of([&] { execute_folder_merge(scene.plan()); }),
              "The recovery folder cannot lie inside the source customer folder");
    EXPECT_EQ(snapshot(scene.source), source_before);
}

TEST(FolderMerge, NumberedNamePlannedTwiceFailsAndRollsBack) {
    Archive archive;
    archive.pdf("Source/Report.pdf", 1);
    archive.pdf("Source/Report (2).pdf", 3);
    archive.pdf("Source/a/New.pdf", 4);
    archive.pdf("Destination/Report.pdf", 2);
    const fs::path s = archive.sorted() / "Source";
    const fs::path d = archive.sorted() / "Destination";
    // Report.pdf is to become Report (2).pdf, since that name is free in the destination at
    // preview. The source has its own Report (2).pdf, which is planned under its own name, so two
    // files aim at one path.
    const MergePlan plan = preview_folder_merge(archive.settings(), s, d, {{"Report.pdf", "keep_both_rename_source"}});
    ASSERT_EQ(plan.files.size(), 3u);
    // A space sorts before a dot, so Report (2).pdf is placed ahead of Report.pdf, and a/New.pdf
    // ahead of both. The clash thus comes at the third file, when two files and a folder already
    // have to be rolled back.
    EXPECT_EQ(plan.files[1].relative_path, "Report (2).pdf");
    EXPECT_EQ(plan.files[1].result_path, d / "Report (2).pdf");
    EXPECT_EQ(plan.files[2].result_path, d / "Report (2).pdf");
    const Tree source_before = snapshot(s);
    const Tree destination_before = snapshot(d);

    // The second file meets the one the merge itself has just placed and stops instead of
    // overwriting it.
    EXPECT_EQ(error_of([&] { execute_folder_merge(plan); }), "Destination appeared after preview: " + (d / "Report (2).pdf").string());
    EXPECT_EQ(snapshot(d), destination_before);  // the created files and folder are gone again
    EXPECT_EQ(snapshot(s), source_before);
    EXPECT_EQ(list_merge_recoveries(archive.settings())["count"], 0);  // no record
    ASSERT_TRUE(fs::exists(archive.recovery()));
    // The failed merge made the one entry in the recovery folder, so the first entry is the right
    // one.
    const fs::path folder = fs::directory_iterator(archive.recovery())->path();
    EXPECT_EQ(snapshot(folder / "source" / "Source"), source_before);  // the recovery copy stays
}

TEST(FolderMerge, FailureMidMergeLosesNothing) {
    // Each step fails once; the destination is rolled back and the source stays whole.
    const std::vector<std::string> steps = {
        "verified_copy.write {d}/Report.pdf",               // placing the replacing file
        "verified_copy.rename {d}/Report.pdf",
        "verified_copy.verify {d}/sub/Deep.pdf",            // after two files were placed
        "verified_copy.rename {d}/sub/deeper/x.txt",       // the last one
        "verified_copy.write {r}/destination_items/Report.pdf",  // the destination backup
        "verified_copy.verify {r}/source/Smith Ltd/sub/Deep.pdf",  // the source recovery copy
        "rename_no_replace {a}/.Smith Ltd.ravlo-merged-*",        // setting the source aside
    };
    for (const auto& pattern : steps) {
        SCOPED_TRACE(pattern);
        // A new scene for each step, since the last merge of a round removes the source.
        MergeScene scene;
        const MergePlan plan = scene.plan();
        const Tree source_before = snapshot(scene.source);
        const Tree destination_before = snapshot(scene.destination);
        std::string failed_at;
        {
            // The hook receives the name of a step before it is carried out, and throwing from it
            // makes that step fail. The guard ends with this block, so the merge after it runs
            // without faults.
            test::FaultHookGuard guard([&](std::string_view step) {
                // Fills in the folders known beforehand. The patterns hold placeholders because
                // each round has its own temporary archive.
                std::string wanted = replace_all(replace_all(pattern, "{d}", scene.destination.string()), "{a}",
                                                 scene.archive.sorted().string());
                if (pattern.find("{r}") != std::string::npos) {
                    // the recovery folder's name is only known once it exists
                    if (!fs::exists(scene.archive.recovery())) return;
                    // The scene is new, so there is at most one recovery folder here, the one the
                    // running merge has made.
                    for (const auto& entry : fs::directory_iterator(scene.archive.recovery()))
                        wanted = replace_all(pattern, "{r}", entry.path().string());
                }
                // A trailing star asks for a prefix match, used where the set-aside name ends in a
                // part the test cannot know beforehand.
                const bool prefix = wanted.ends_with("*");
                if (prefix ? step.starts_with(wanted.substr(0, wanted.size() - 1)) : step == wanted) {
                    // Records that the pattern met a step the merge really takes.
                    failed_at = std::string(step);
                    throw RuntimeFailure("disk failed");
                }
            });
            EXPECT_EQ(error_of([&] { execute_folder_merge(plan); }), "disk failed");
        }
        EXPECT_FALSE(failed_at.empty());
        EXPECT_EQ(snapshot(scene.source), source_before);
        EXPECT_EQ(snapshot(scene.destination), destination_before);
        // Recovery copies may remain on disk, but without a manifest they are not offered as a
        // merge to undo.
        EXPECT_EQ(list_merge_recoveries(scene.archive.settings())["count"], 0);
        // Nothing was lost: a fresh preview and merge still succeed.
        EXPECT_NO_THROW(execute_folder_merge(scene.plan()));
    }
}

TEST(FolderMerge, FileAddedToTheSourceDuringTheMergeIsKept) {
    MergeScene scene;
    const MergePlan plan = scene.plan();
    const Tree destination_before = snapshot(scene.destination);
    // Just the beginning of the step name, because the set-aside folder's ending is not known
    // here.
    const std::string set_aside_step = "rename_no_replace " + (scene.archive.sorted() / ".Smith Ltd.ravlo-merged-").string();
    {
        // This hook adds a file and does not throw, so the merge carries on and has to notice the
        // late file by itself.
        test::FaultHookGuard guard([&](std::string_view step) {
            // Another computer drops a file into the source just before it is set aside.
            if (step.starts_with(set_aside_step)) write_file_atomic(scene.source / "late.pdf", "late");
        });
        EXPECT_EQ(error_of([&] { execute_folder_merge(plan); }),
                  "The source folder changed after preview; preview the merge again");
    }
    EXPECT_EQ(slurp(scene.source / "late.pdf"), "late");
    // The source is whole and under its own name, so setting it aside was reversed or never
    // completed.
    EXPECT_TRUE(fs::exists(scene.source / "sub/deeper/x.txt"));
    EXPECT_EQ(snapshot(scene.destination), destination_before);
    EXPECT_EQ(list_merge_recoveries(scene.archive.settings())["count"], 0);
}

// A failure at the very last stage is treated differently from earlier ones. The destination is
// already complete, so the merge is not rolled back but stays on record and can be undone.
TEST(FolderMerge, FailedSourceRemovalKeepsTheVerifiedCopyAndAnUndoableRecord) {
    MergeScene scene;
    const Tree source_before = snapshot(scene.source);
    {
        test::FaultHookGuard guard([&](std::string_view step) {
            if (step.starts_with("folder_merge.remove_source ")) throw RuntimeFailure("file held open");
        });
        EXPECT_EQ(error_of([&] { execute_folder_merge(scene.plan()); }), "file held open");
    }
    EXPECT_TRUE(fs::exists(scene.destination / "sub/Deep.pdf"));  // the merged files stay
    // The single merge of this scene left a single recovery folder.
    const fs::path folder = fs::directory_iterator(scene.archive.recovery())->path();
    EXPECT_EQ(snapshot(folder / "source" / "Smith Ltd"), source_before);
    // The merge is recorded, as it stands: its source was not removed.
    const Json recoveries = list_merge_recoveries(scene.archive.settings());
    ASSERT_EQ(recoveries["count"], 1);
    const fs::path manifest = recoveries["items"][0]["manifest_path"].get<std::string>();
    // The record must state what really happened, so it may not claim that the source was removed.
    EXPECT_EQ(parse_json(read_file(manifest), "manifest")["source_removed"], false);
    // So it can be undone: the source comes back from its recovery copy.
    const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
    // An undo is refused while the original source folder exists. Being allowed here shows that
    // the source had already left its path before the removal failed.
    EXPECT_TRUE(undo.can_undo) << Json(undo).dump();
    execute_undo_folder_merge(undo);
    EXPECT_EQ(snapshot(scene.source), source_before);
    // The files the merge had added are taken out of the destination again.
    EXPECT_FALSE(fs::exists(scene.destination / "sub/Deep.pdf"));
}

// Spoils the hidden in-progress copies in a folder, as a failing disk would.
void corrupt_pending_copies(const fs::path& folder) {
    // Looks at one folder, not below it: the copy in progress lies in the same folder as the final
    // file.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The hidden .tmp name marks a copy that is not finished, so files already in place stay
        // intact.
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            std::string bytes = slurp(entry.path());
            // Flips one bit of the middle byte. The length stays the same, so a check of sizes
            // would pass and only a comparison of contents notices. The copy must not be empty.
            bytes[bytes.size() / 2] ^= 0x20;
            write_file_atomic(entry.path(), bytes);
        }
    }
}

// Spoils one copy of each kind: the saved source, the saved destination file and the merged file.
// Each must be noticed before it is relied on, and the message tells which kind it was.
TEST(FolderMerge, CopiesThatDoNotVerifyStopTheMerge) {
    struct Case {
        std::string spoiled_ending;  // the end of the copy's final path
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/source/Smith Ltd/Same.pdf", "Recovery-copy verification failed: Same.pdf"},
        {"/destination_items/Report.pdf", "Destination recovery verification failed: Report.pdf"},
        {"/Smith Limited/sub/Deep.pdf", "Destination-copy verification failed: Deep.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        MergeScene scene;
        const Tree source_before = snapshot(scene.source);
        const Tree destination_before = snapshot(scene.destination);
        {
            test::FaultHookGuard guard([&](std::string_view step) {
                const std::string prefix = "verified_copy.verify ";
                // The step name ends in the copy's final path, so cutting the prefix off gives the
                // folder in which the pending copy lies.
                if (step.starts_with(prefix) && step.ends_with(c.spoiled_ending))
                    corrupt_pending_copies(fs::path(std::string(step.substr(prefix.size()))).parent_path());
            });
            EXPECT_EQ(error_of([&] { execute_folder_merge(scene.plan()); }), c.message);
        }
        EXPECT_EQ(snapshot(scene.source), source_before);
        // In the last case some files had already been placed, so equality here also needs a
        // rollback.
        EXPECT_EQ(snapshot(scene.destination), destination_before);
        EXPECT_EQ(list_merge_recoveries(scene.archive.settings())["count"], 0);
    }
}

// Two stages of the undo with a spoiled copy. A failure while restoring the source leaves no trace
// and can be repeated; one in the later stage keeps the source that was already restored.
TEST(FolderMerge, CopiesThatDoNotVerifyStopTheUndo) {
    {
        SCOPED_TRACE("restoring the source folder");
        MergeScene scene;
        const fs::path manifest = execute_folder_merge(scene.plan())["manifest_path"].get<std::string>();
        const Tree merged = snapshot(scene.destination);
        // Installed after the merge, so the merge's own copies are not spoiled.
        test::FaultHookGuard guard([&](std::string_view step) {
            // The source is first rebuilt in a hidden folder with this mark in its name, which
            // tells these copies from others. The 21 below is the length of "verified_copy.verify
            // " with its space.
            if (step.starts_with("verified_copy.verify ") && step.find(".ravlo-undo-") != std::string_view::npos &&
                step.ends_with("/sub/Deep.pdf"))
                corrupt_pending_copies(fs::path(std::string(step.substr(21))).parent_path());
        });
        const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
        EXPECT_EQ(error_of([&] { execute_undo_folder_merge(undo); }), "Restored source verification failed: Deep.pdf");
        // The restored folder gets its real name only when it is complete, so a failed attempt
        // leaves nothing at the original path.
        EXPECT_FALSE(fs::exists(scene.source));
        for (const auto& entry : fs::directory_iterator(scene.archive.sorted()))
            EXPECT_NE(entry.path().filename().string()[0], '.') << "undo temporary left: " << entry.path();
        // Nothing in the destination is touched before the source is back.
        EXPECT_EQ(snapshot(scene.destination), merged);
        // With no half-restored folder in the way, the undo is still open for another try.
        EXPECT_TRUE(preview_undo_folder_merge(scene.archive.settings(), manifest).can_undo);
    }
    {
        SCOPED_TRACE("restoring a replaced destination file");
        MergeScene scene;
        const fs::path manifest = execute_folder_merge(scene.plan())["manifest_path"].get<std::string>();
        const std::string report = (scene.destination / "Report.pdf").string();
        const std::string merged_report = slurp(report);
        test::FaultHookGuard guard([&](std::string_view step) {
            // The exact path is enough here, since the merge that also wrote Report.pdf is already
            // over.
            if (step == "verified_copy.verify " + report) corrupt_pending_copies(scene.destination);
        });
        const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
        EXPECT_EQ(error_of([&] { execute_undo_folder_merge(undo); }), "Destination restore verification failed: Report.pdf");
        EXPECT_EQ(slurp(report), merged_report);  // not overwritten by a bad copy
        EXPECT_TRUE(fs::exists(scene.source));    // the restored source stays
        // The pending copy is named after the operation and the file, and it is removed even when
        // its check fails.
        EXPECT_FALSE(fs::exists(scene.destination / ("." + undo.operation_id + ".Report.pdf.undo.tmp")));
    }
}

// Runs a merge and its undo with umlauts in folder and file names. The manifest must be plain
// ASCII, yet the paths read back from it must find the real files.
TEST(FolderMerge, NamesOutsideAsciiAreEscapedInTheRecord) {
    Archive archive;
    archive.pdf("Müller GmbH/Übersicht.pdf", 3);
    archive.pdf("Mueller GmbH/Own.pdf", 4);
    const Json result = execute_folder_merge(
        preview_folder_merge(archive.settings(), archive.sorted() / "Müller GmbH", archive.sorted() / "Mueller GmbH"));
    const std::string text = slurp(result["manifest_path"].get<std::string>());
    EXPECT_THAT(text, HasSubstr("M\\u00fcller GmbH"));
    EXPECT_THAT(text, HasSubstr("\\u00dcbersicht.pdf"));
    // The cast matters where char is signed: a byte above 0x7F would be negative there and pass
    // the comparison.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    const UndoPlan undo = preview_undo_folder_merge(archive.settings(), result["manifest_path"].get<std::string>());
    ASSERT_TRUE(undo.can_undo) << ::testing::PrintToString(undo.blockers);
    execute_undo_folder_merge(undo);
    EXPECT_TRUE(fs::exists(archive.sorted() / "Müller GmbH" / "Übersicht.pdf"));
    EXPECT_FALSE(fs::exists(archive.sorted() / "Mueller GmbH" / "Übersicht.pdf"));
}

// For each change after a merge, checks the full list of blockers in order, and that an undo
// forced in spite of them alters nothing.
TEST(FolderMerge, UndoBlockedByLaterChanges) {
    struct Case {
        const char* what;
        std::function<void(const MergeScene&, const fs::path& recovery_folder)> change;
        std::vector<std::string> blockers;  // {d} and {r} stand for the folders
    };
    // Merged files are checked against the recovery copies. That is why removing the saved source
    // also reports the merged files as missing, although they still lie in the destination.
    // Removing the destination instead gives the same file messages under a different first line.
    const std::vector<Case> cases = {
        {"merged file edited", [](const MergeScene& m, const fs::path&) { write_file_atomic(m.destination / "sub/Deep.pdf", "edited"); },
         {"A merged file changed after the merge: {d}/sub/Deep.pdf"}},
        {"merged file removed", [](const MergeScene& m, const fs::path&) { fs::remove(m.destination / "Other (2).pdf"); },
         {"A merged file is missing: {d}/Other (2).pdf"}},
        {"replaced file edited",
         [](const MergeScene& m, const fs::path&) { write_file_atomic(m.destination / "Report.pdf", "edited"); },
         {"A replaced destination file changed after the merge: {d}/Report.pdf"}},
        {"destination backup removed",
         [](const MergeScene&, const fs::path& r) { fs::remove(r / "destination_items" / "Report.pdf"); },
         {"The original destination recovery copy is missing: {r}/destination_items/Report.pdf"}},
        {"source copy removed",
         [](const MergeScene&, const fs::path& r) { fs::remove_all(r / "source" / "Smith Ltd"); },
         {"The source recovery copy is unavailable", "A merged file is missing: {d}/Other (2).pdf",
          "A merged file is missing: {d}/sub/Deep.pdf", "A merged file is missing: {d}/sub/deeper/x.txt",
          "A replaced destination file is missing: {d}/Report.pdf"}},
        {"source folder made again", [](const MergeScene& m, const fs::path&) { fs::create_directories(m.source); },
         {"The original source folder now exists"}},
        {"destination gone", [](const MergeScene& m, const fs::path&) { fs::remove_all(m.destination); },
         {"The destination customer folder is unavailable", "A merged file is missing: {d}/Other (2).pdf",
          "A merged file is missing: {d}/sub/Deep.pdf", "A merged file is missing: {d}/sub/deeper/x.txt",
          "A replaced destination file is missing: {d}/Report.pdf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MergeScene scene;
        const fs::path manifest = execute_folder_merge(scene.plan())["manifest_path"].get<std::string>();
        const fs::path folder = manifest.parent_path();
        c.change(scene, folder);
        // Taken after the change, so it shows that the refused undo left the altered state alone.
        const Tree destination_before = snapshot(scene.destination);
        const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
        std::vector<std::string> expected;
        for (const auto& b : c.blockers)
            expected.push_back(replace_all(replace_all(b, "{d}", scene.destination.string()), "{r}", folder.string()));
        // Compares the whole list, so an extra blocker or another order fails as well as a missing
        // one.
        EXPECT_EQ(undo.blockers, expected);
        EXPECT_FALSE(undo.can_undo);
        // The listing looks at the saved source alone: a missing destination backup blocks the
        // undo but still leaves the record shown as available. The string_view makes this a
        // comparison of text and not of pointers.
        EXPECT_EQ(list_merge_recoveries(scene.archive.settings())["items"][0]["recovery_available"],
                  std::string_view(c.what) != "source copy removed");
        EXPECT_EQ(error_of([&] { execute_undo_folder_merge(undo); }), "This merge cannot be safely undone");
        EXPECT_EQ(snapshot(scene.destination), destination_before);
    }
}

TEST(FolderMerge, FileNamesDifferingOnlyInLetterCaseMergeAndUndo) {
    // Two files whose names differ only in letter case are two files here; each merged file
    // is checked against its own recovery copy.
    Archive archive;
    archive.pdf("Source/Report.pdf", 1);
    // Other content and one page more than its namesake, so checking either file against the
    // other's recovery copy would report a change.
    archive.pdf("Source/report.pdf", 2, 2);
    archive.pdf("Destination/Own.pdf", 3);
    const Tree source_before = snapshot(archive.sorted() / "Source");
    const Tree destination_before = snapshot(archive.sorted() / "Destination");
    const Json result = execute_folder_merge(
        preview_folder_merge(archive.settings(), archive.sorted() / "Source", archive.sorted() / "Destination"));
    const UndoPlan undo = preview_undo_folder_merge(archive.settings(), result["manifest_path"].get<std::string>());
    EXPECT_THAT(undo.blockers, IsEmpty());
    ASSERT_TRUE(undo.can_undo);
    execute_undo_folder_merge(undo);
    EXPECT_EQ(snapshot(archive.sorted() / "Source"), source_before);
    EXPECT_EQ(snapshot(archive.sorted() / "Destination"), destination_before);
}

// A plan that allows the undo is no promise: the execution has to look at the files again, because
// someone may have edited one since.
TEST(FolderMerge, UndoRefusesAChangeBetweenPlanAndExecute) {
    MergeScene scene;
    const fs::path manifest = execute_folder_merge(scene.plan())["manifest_path"].get<std::string>();
    const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
    ASSERT_TRUE(undo.can_undo);
    const Json plan_json = undo;
    EXPECT_EQ(plan_json["summary"], UNDO_SUMMARY);
    EXPECT_EQ(plan_json["file_count"], 5);

    write_file_atomic(scene.destination / "sub/Deep.pdf", "edited after the undo plan");
    // The stale plan still says the undo is possible, so this refusal comes from the check made at
    // execution.
    EXPECT_EQ(error_of([&] { execute_undo_folder_merge(undo); }), "This merge cannot be safely undone");
    EXPECT_EQ(slurp(scene.destination / "sub/Deep.pdf"), "edited after the undo plan");
    // The source was not restored either, so the check runs before the first step of the undo and
    // not file by file.
    EXPECT_FALSE(fs::exists(scene.source));

    // The fresh plan shows the edit.
    EXPECT_THAT(preview_undo_folder_merge(scene.archive.settings(), manifest).blockers,
                ElementsAre("A merged file changed after the merge: " + (scene.destination / "sub/Deep.pdf").string()));
}

TEST(FolderMerge, UndoFailureAfterRestoringTheSourceStops) {
    MergeScene scene;
    const Tree source_before = snapshot(scene.source);
    const fs::path manifest = execute_folder_merge(scene.plan())["manifest_path"].get<std::string>();
    const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
    ASSERT_TRUE(undo.can_undo);
    {
        // The second of the three created files. Other (2).pdf comes before it and is already
        // deleted when this removal fails.
        const std::string target = (scene.destination / "sub/Deep.pdf").string();
        test::FaultHookGuard guard([&](std::string_view step) {
            if (step == "undo_folder_merge.remove " + target) throw RuntimeFailure("file held open");
        });
        EXPECT_EQ(error_of([&] { execute_undo_folder_merge(undo); }), "file held open");
    }
    EXPECT_EQ(snapshot(scene.source), source_before);  // restored and kept
    EXPECT_TRUE(fs::exists(scene.destination / "sub/Deep.pdf"));
    // The completion mark is written last, so a broken-off undo is not taken for a finished one.
    EXPECT_FALSE(parse_json(slurp(manifest)).contains("undo_completed_at"));
    // The state between is reported as it stands. Report.pdf is not listed as changed, which shows
    // that created files are removed before replaced ones are put back.
    EXPECT_THAT(preview_undo_folder_merge(scene.archive.settings(), manifest).blockers,
                ElementsAre("The original source folder now exists",
                            "A merged file is missing: " + (scene.destination / "Other (2).pdf").string()));
}

TEST(FolderMerge, UndoTemporaryInTheWayRefuses) {
    MergeScene scene;
    const fs::path manifest = execute_folder_merge(scene.plan())["manifest_path"].get<std::string>();
    const UndoPlan undo = preview_undo_folder_merge(scene.archive.settings(), manifest);
    ASSERT_TRUE(undo.can_undo);
    // The undo's working folder is named after the source and the first eight digits of the
    // operation id, so the test can put something in its way beforehand.
    const fs::path temp = scene.archive.sorted() / (".Smith Ltd.ravlo-undo-" + undo.operation_id.substr(0, 8));
    fs::create_directories(temp);
    // The undo refuses instead of using or clearing a folder it did not make.
    EXPECT_EQ(error_of([&] { execute_undo_folder_merge(undo); }), "The original source location is no longer empty");
    EXPECT_FALSE(fs::exists(scene.source));
}

// ---------------------------------------------------------------------------------------
// Recovery record reading

TEST(MergeRecoveryRecords, BadRecordsAreRefusedAndNotListed) {
    // Starts from one real record and spoils a single thing in each copy, so each message can be
    // traced to one cause.
    MergeScene scene;
    const fs::path manifest = execute_folder_merge(scene.plan())["manifest_path"].get<std::string>();
    const fs::path r = scene.archive.recovery();
    const Json good = parse_json(slurp(manifest));

    // Writes a record into the recovery folder and returns its path, so the table below creates
    // its files while it is being built.
    auto place = [&](const std::string& relative, const std::string& text) {
        fs::create_directories((r / relative).parent_path());
        write_file_atomic(r / relative, text);
        return r / relative;
    };
    Json no_id = good;
    no_id.erase("operation_id");
    // Not used for an undo here, only to show that a record with a count of the wrong type is left
    // out of the listing.
    Json bad_count = good;
    bad_count["file_count"] = "five";
    // The id becomes part of temporary file and folder names during an undo, so one with
    // separators in it would lead to other folders.
    Json slash_id = good;
    slash_id["operation_id"] = "../../x";
    Json outside = good;
    outside["source_path"] = scene.archive.sorted().parent_path().string();
    // Inside the archive but one level too deep: the record must name direct customer folders.
    Json nested = good;
    nested["destination_path"] = (scene.destination / "sub").string();
    // Inside the recovery folder but below another record's folder, and a record may use only its
    // own copies.
    Json foreign_copy = good;
    foreign_copy["source_backup"] = (r / "folder_merge_other" / "source").string();

    struct Case {
        fs::path path;
        std::string message;
    };
    // Folder and file are named as they should be and the content is good, so the place alone is
    // wrong.
    const fs::path elsewhere = scene.archive.sorted().parent_path() / "folder_merge_x" / "merge_manifest.json";
    fs::create_directories(elsewhere.parent_path());
    write_file_atomic(elsewhere, good.dump());
    const std::vector<Case> cases = {
        {elsewhere, "Merge recovery record is outside Ravlo Recovery"},
        {place("folder_merge_a/record.json", good.dump()), "Choose a valid folder-merge recovery record"},
        {place("other_b/merge_manifest.json", good.dump()), "Choose a valid folder-merge recovery record"},
        {place("folder_merge_c/merge_manifest.json", "{not json"), "The merge recovery record cannot be read"},
        {place("folder_merge_d/merge_manifest.json", "[1, 2]"), "The merge recovery record is invalid"},
        {place("folder_merge_e/merge_manifest.json", no_id.dump()), "The merge recovery record is invalid"},
        {place("folder_merge_f/merge_manifest.json", slash_id.dump()), "The merge recovery record is invalid"},
        {place("folder_merge_g/merge_manifest.json", outside.dump()), "The merge recovery paths are outside the configured archive"},
        {place("folder_merge_h/merge_manifest.json", nested.dump()), "The merge recovery customer paths are invalid"},
        {place("folder_merge_i/merge_manifest.json", foreign_copy.dump()),
         "The source recovery copy is outside its recovery record"},
    };
    place("folder_merge_j/merge_manifest.json", bad_count.dump());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(error_of([&] { preview_undo_folder_merge(scene.archive.settings(), c.path); }), c.message);
    }
    // Just the folder name is looked for, since this case is about a record that does not exist
    // and not about a fixed wording.
    EXPECT_THAT(error_of([&] { preview_undo_folder_merge(scene.archive.settings(), r / "folder_merge_zz/merge_manifest.json"); }),
                HasSubstr("folder_merge_zz"));

    // The listing keeps the good record and those that read (even when an undo would refuse them).
    const Json listing = list_merge_recoveries(scene.archive.settings());
    std::vector<std::string> listed;
    for (const auto& item : listing["items"]) listed.push_back(fs::path(item["recovery_folder"].get<std::string>()).filename());
    // Sorted by name because the records were written so quickly that their times do not give a
    // reliable order.
    std::sort(listed.begin(), listed.end());
    EXPECT_THAT(listed, ElementsAre(manifest.parent_path().filename().string(), "folder_merge_g", "folder_merge_h",
                                    "folder_merge_i"));
    // Newest record file first.
    set_mtime_ns(r / "folder_merge_g/merge_manifest.json", 4'000'000'000'000'000'000);
    EXPECT_EQ(list_merge_recoveries(scene.archive.settings())["items"][0]["recovery_folder"],
              (r / "folder_merge_g").string());

    SettingsMap none = scene.archive.settings();
    // A recovery path that is set but does not exist gives an empty listing, as a blank one does.
    none["recovery_path"] = (r / "missing").string();
    EXPECT_EQ(list_merge_recoveries(none)["count"], 0);
}

}  // namespace
}  // namespace ravlo
