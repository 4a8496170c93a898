/*
 * Checks the manual split of a Bundle in Attention, which runs in two steps: preview_manual_split
 * turns dividers and skipped pages into a plan without changing a file, and execute_manual_split
 * carries the plan out. The plan records the Bundle's modification time and checksum, and
 * execution refuses a Bundle that no longer matches them. Execution keeps a recovery copy, puts
 * marked Sets into the Waiting folder and skipped pages back into Attention, and removes the
 * Bundle last; a failure before that removal undoes the new files. The tests use the fault hook,
 * called with the name of each step, to watch, disturb or fail a chosen moment.
 */
#include "engine/processing/manual_split.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/archive/manual_set_marker.h"
#include "engine/archive/visibility.h"
#include "support/errors.h"
#include "support/files.h"
#include "fixtures/guards.h"
#include "fixtures/checks.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "support/regex.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::keys_of;
using test::page_numbers;

constexpr const char* BAD_DIVIDERS = "Set dividers must be placed between existing pages.";
constexpr const char* BAD_SKIPPED = "Skipped pages must be existing Bundle pages.";
constexpr const char* CHOOSE = "Choose a PDF from Attention.";
// CHANGED is expected when the file is gone or its time differs from the plan. CONTENTS_CHANGED is
// expected when the time check has passed but the bytes differ, either because the time was put
// back or because the change came after that check.
constexpr const char* CHANGED = "The Attention Bundle changed after preview; preview it again.";
constexpr const char* CONTENTS_CHANGED = "The Attention Bundle contents changed after preview.";

// Only InputError is turned into text; another exception passes through and fails the test. The
// text returned when nothing was thrown differs from the expected messages, so a missing refusal
// fails the comparison as well.
template <class Fn>
std::string input_error_of(Fn&& fn) {
    try {
        fn();
    } catch (const InputError& error) {
        return error.what();
    }
    return "(no InputError)";
}

// Every file below a folder, as paths relative to it, sorted.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> files;
    // A missing folder gives the same empty set as an empty one, so a test that needs the folder
    // to be absent has to ask fs::exists itself.
    if (!fs::exists(folder)) return files;
    // Folders are left out, so an empty subfolder that was left behind does not show here; the
    // tests check the scratch folder with fs::is_empty for that reason.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), folder).string());
    return files;
}

// An archive tree with a numbered Bundle in Attention; temporary files of the split
// go to a folder of the test (TMPDIR), so the test can see that none are left.
class ManualSplitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Links in the path of the temporary folder are resolved once here, so strings built from
        // root can be compared with paths that the split has resolved.
        root = fs::canonical(folder.path());
        attention = root / "attention";
        scanned = root / "scanned";
        // This folder is only named and not created, which lets the planning test check that a
        // preview does not create it.
        recovery = root / "recovery";
        scratch = root / "tmp";
        fs::create_directories(attention);
        fs::create_directories(scanned);
        fs::create_directories(scratch);
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // after setenv. An empty optional means that the variable was not set, and TearDown then
        // removes it instead of setting it to an empty text.
        if (const char* old = std::getenv("TMPDIR")) saved_tmpdir = old;
        ::setenv("TMPDIR", scratch.c_str(), 1);
        settings = {{"attention_path", attention.string()},
                    {"scanned_path", scanned.string()},
                    {"recovery_path", recovery.string()},
                    {"archive_root", root.string()}};
    }
    void TearDown() override {
        if (saved_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // The pages carry the numbers 1 to pages, which page_numbers reads back, so a test can tell
    // which original pages ended up in a PDF.
    fs::path bundle(int pages = 10, const std::string& name = "B.pdf") {
        return test::make_numbered_pdf(attention / name, pages);
    }
    // Leaving out the skipped pages passes a JSON null, which the split takes as no skipped pages,
    // just like an empty list.
    ManualSplitPlan plan(const fs::path& source, const Json& dividers, const Json& skipped = Json()) {
        return preview_manual_split(settings, source.string(), dividers, skipped);
    }

    test::TempDir folder;
    fs::path root, attention, scanned, recovery, scratch;
    std::optional<std::string> saved_tmpdir;
    std::map<std::string, std::string> settings;
};

// ---- Planning ---------------------------------------------------------------------------

TEST_F(ManualSplitTest, PlansSetsAndSkippedGroups) {
    // start and end are the limits set by the dividers and still count skipped pages, while pages
    // holds only those that remain. With 4 and 5 skipped, the Set from 4 to 7 has the pages 6 and
    // 7.
    struct Range {
        int start, end;
        std::vector<int> pages;
    };
    struct Case {
        const char* name;
        Json dividers;
        Json skipped;
        std::vector<int> dividers_after;
        std::vector<int> skipped_pages;
        std::vector<Range> sets;
        std::vector<Range> groups;
        const char* summary;
    };
    // A divider stands after its page: 3 and 7 in a Bundle of 10 give the Sets 1-3, 4-7 and 8-10.
    // Order and repeats do not matter, so {7, 3, 3} gives the same plan. Adjacent skipped pages
    // share a group: 4, 5 and 10 make the groups 4-5 and 10.
    const Case cases[] = {
        {"dividers 3 and 7", {3, 7}, Json(), {3, 7}, {}, {{1, 3, {1, 2, 3}}, {4, 7, {4, 5, 6, 7}}, {8, 10, {8, 9, 10}}},
         {}, "Split B.pdf into 3 manually confirmed Sets."},
        {"unsorted and repeated dividers", {7, 3, 3}, Json::array(), {3, 7}, {},
         {{1, 3, {1, 2, 3}}, {4, 7, {4, 5, 6, 7}}, {8, 10, {8, 9, 10}}}, {},
         "Split B.pdf into 3 manually confirmed Sets."},
        {"no dividers", Json::array(), Json(), {}, {}, {{1, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, {},
         "Split B.pdf into 1 manually confirmed Sets."},
        {"dividers null", Json(), Json(), {}, {}, {{1, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, {},
         "Split B.pdf into 1 manually confirmed Sets."},
        {"skipped pages 4, 5 and 10", {3, 7}, {10, 5, 4, 5}, {3, 7}, {4, 5, 10},
         {{1, 3, {1, 2, 3}}, {4, 7, {6, 7}}, {8, 10, {8, 9}}}, {{4, 5, {4, 5}}, {10, 10, {10}}},
         "Split B.pdf into 3 manually confirmed Sets and 2 skipped-page Attention PDF(s)."},
        {"non-contiguous Set", {5}, {2, 4}, {5}, {2, 4}, {{1, 5, {1, 3, 5}}, {6, 10, {6, 7, 8, 9, 10}}},
         {{2, 2, {2}}, {4, 4, {4}}}, "Split B.pdf into 2 manually confirmed Sets and 2 skipped-page Attention PDF(s)."},
        {"every divider", {1, 2, 3, 4, 5, 6, 7, 8, 9}, Json(), {1, 2, 3, 4, 5, 6, 7, 8, 9}, {},
         {{1, 1, {1}}, {2, 2, {2}}, {3, 3, {3}}, {4, 4, {4}}, {5, 5, {5}}, {6, 6, {6}}, {7, 7, {7}}, {8, 8, {8}},
          {9, 9, {9}}, {10, 10, {10}}},
         {}, "Split B.pdf into 10 manually confirmed Sets."},
    };
    // One Bundle serves all the cases, which works only because a preview leaves it as it is; the
    // checks after the loop confirm that.
    const fs::path source = bundle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ManualSplitPlan p = plan(source, c.dividers, c.skipped);
        EXPECT_EQ(p.source_path, source.string());
        EXPECT_EQ(p.page_count, 10);
        // These two values tie the plan to one state of the file, and the execution tests below
        // depend on them for their refusals.
        EXPECT_EQ(p.source_modified_at, file_mtime_ns(source));
        EXPECT_EQ(p.source_checksum, sha256_file(source));
        EXPECT_EQ(p.dividers_after, c.dividers_after);
        EXPECT_EQ(p.skipped_pages, c.skipped_pages);
        ASSERT_EQ(p.sets.size(), c.sets.size());
        for (std::size_t i = 0; i < c.sets.size(); ++i) {
            EXPECT_EQ(p.sets[i].set_number, static_cast<int>(i) + 1);
            EXPECT_EQ(p.sets[i].start_page, c.sets[i].start);
            EXPECT_EQ(p.sets[i].end_page, c.sets[i].end);
            EXPECT_EQ(p.sets[i].pages, c.sets[i].pages);
            EXPECT_EQ(p.sets[i].page_count, static_cast<int>(c.sets[i].pages.size()));
        }
        ASSERT_EQ(p.skipped_groups.size(), c.groups.size());
        for (std::size_t i = 0; i < c.groups.size(); ++i) {
            EXPECT_EQ(p.skipped_groups[i].group_number, static_cast<int>(i) + 1);
            EXPECT_EQ(p.skipped_groups[i].start_page, c.groups[i].start);
            EXPECT_EQ(p.skipped_groups[i].end_page, c.groups[i].end);
            EXPECT_EQ(p.skipped_groups[i].pages, c.groups[i].pages);
            EXPECT_EQ(p.skipped_groups[i].page_count, static_cast<int>(c.groups[i].pages.size()));
            EXPECT_EQ(p.skipped_groups[i].suggested_filename, fmt::format("B__Skipped{:02d}.pdf", i + 1));
        }
        EXPECT_EQ(p.summary, c.summary);
    }
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(tree(scanned).empty());
    EXPECT_FALSE(fs::exists(recovery));
}

TEST_F(ManualSplitTest, PlanJsonFormAndNames) {
    // The upper-case extension shows how names are built: the suggested names drop it and end in a
    // lower-case .pdf, while the summary repeats the Bundle's name unchanged.
    const fs::path source = bundle(10, "Bundle 7.PDF");
    const ManualSplitPlan p = plan(source, {3}, {10});
    const Json json = p;
    // The order of the keys is compared too. The JSON form of a result adds its own keys after
    // these 13, and the execution test relies on that position.
    EXPECT_EQ(keys_of(json),
              (std::vector<std::string>{"source_path", "source_modified_at", "source_checksum", "page_count",
                                        "dividers_after", "skipped_pages", "skipped_groups", "sets",
                                        "attention_root", "waiting_root", "recovery_root", "summary",
                                        "production_changes"}));
    EXPECT_EQ(json["attention_root"], attention.string());
    EXPECT_EQ(json["waiting_root"], scanned.string());
    // Split copies get their own subfolder below the configured recovery folder, unlike the other
    // two roots, which are the configured folders themselves.
    EXPECT_EQ(json["recovery_root"], (recovery / "manual_splits").string());
    EXPECT_EQ(json["production_changes"], "No archived PDF will be overwritten.");
    // Page 10 is skipped, so the second Set still ends at page 10 but holds only the six pages 4
    // to 9.
    EXPECT_EQ(json["sets"][1], Json::parse(R"({"set_number":2,"start_page":4,"end_page":10,
        "pages":[4,5,6,7,8,9],"page_count":6,"suggested_filename":"Bundle 7__Set02.pdf"})"));
    EXPECT_EQ(json["skipped_groups"][0], Json::parse(R"({"group_number":1,"start_page":10,"end_page":10,
        "pages":[10],"page_count":1,"suggested_filename":"Bundle 7__Skipped01.pdf"})"));
    EXPECT_EQ(json["summary"], "Split Bundle 7.PDF into 2 manually confirmed Sets and 1 skipped-page Attention PDF(s).");
}

TEST_F(ManualSplitTest, SetNumbersGrowToThreeDigits) {
    const fs::path source = bundle(101);
    Json dividers = Json::array();
    // A divider after each of the first 100 pages cuts the 101 pages into 101 Sets of one page.
    for (int d = 1; d <= 100; ++d) dividers.push_back(d);
    const ManualSplitPlan p = plan(source, dividers);
    ASSERT_EQ(p.sets.size(), 101u);
    EXPECT_EQ(p.sets[8].suggested_filename, "B__Set09.pdf");
    EXPECT_EQ(p.sets[98].suggested_filename, "B__Set99.pdf");
    // Two digits are the least width, not a fixed one: the Set at index 99 is number 100 and takes
    // three digits instead of being cut or wrapping round.
    EXPECT_EQ(p.sets[99].suggested_filename, "B__Set100.pdf");
    EXPECT_EQ(p.sets[100].suggested_filename, "B__Set101.pdf");
}

TEST_F(ManualSplitTest, RefusesBadDividersAndSkippedPages) {
    struct Case {
        const char* name;
        Json dividers;
        Json skipped;
        std::string message;
    };
    // For 10 pages a divider may be 1 to 9, since one after page 10 would leave an empty last Set,
    // while a skipped page may be 1 to 10. The huge divider is the largest unsigned 64-bit number,
    // which would turn into -1 as a signed one. The type counts and not just the value: 3.0 and
    // true are refused although they could be converted.
    const Case cases[] = {
        {"divider on the last page", {10}, Json(), BAD_DIVIDERS},
        {"divider 0", {0, 3}, Json(), BAD_DIVIDERS},
        {"negative divider", {-1}, Json(), BAD_DIVIDERS},
        {"divider beyond", {3, 11}, Json(), BAD_DIVIDERS},
        {"huge divider", Json::parse("[18446744073709551615]"), Json(), BAD_DIVIDERS},
        {"skipped page 0", {3}, {0}, BAD_SKIPPED},
        {"skipped page beyond", {3}, {11}, BAD_SKIPPED},
        {"Set of skipped pages only", {3, 7}, {4, 5, 6, 7},
         "Set 2 contains only skipped pages. Choose a later Set ending or unskip a page."},
        {"every page skipped", Json(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "Set 1 contains only skipped pages. Choose a later Set ending or unskip a page."},
        {"fractional divider", {2.5}, Json(), "Set dividers must be whole page numbers."},
        {"whole fraction divider", {3.0}, Json(), "Set dividers must be whole page numbers."},
        {"boolean divider", {true}, Json(), "Set dividers must be whole page numbers."},
        {"text divider", {"3"}, Json(), "Set dividers must be whole page numbers."},
        {"dividers not a list", Json::object({{"a", 3}}), Json(), "Set dividers must be whole page numbers."},
        {"text skipped page", {3}, {"4"}, "Skipped pages must be whole page numbers."},
        {"null skipped page", {3}, Json::array({nullptr}), "Skipped pages must be whole page numbers."},
        {"skipped pages a number", {3}, 4, "Skipped pages must be whole page numbers."},
    };
    const fs::path source = bundle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(input_error_of([&] { plan(source, c.dividers, c.skipped); }), c.message);
    }
}

TEST_F(ManualSplitTest, AcceptsOnlyPdfsInsideAttention) {
    const fs::path inside = bundle();
    test::make_numbered_pdf(root / "other" / "B.pdf", 3);
    // The name begins with the same letters as the attention folder, so a plain comparison of path
    // texts would let it in; the check has to respect the border between folder names.
    test::make_numbered_pdf(root / "attention-old" / "B.pdf", 3);
    test::make_numbered_pdf(attention / "sub" / "C.pdf", 3);
    // The link itself lies in Attention but its target does not, so the decision has to be made on
    // the resolved path.
    fs::create_symlink(root / "other" / "B.pdf", attention / "link.pdf");
    fs::copy_file(inside, attention / "B.txt");
    fs::create_directories(attention / "folder.pdf");
    // The two links point at each other, so resolving either one ends in a file system error. That
    // error has to arrive as the ordinary refusal too.
    fs::create_symlink(attention / "loop-b.pdf", attention / "loop-a.pdf");
    fs::create_symlink(attention / "loop-a.pdf", attention / "loop-b.pdf");
    struct Case {
        const char* name;
        std::string source;
        bool accepted;
    };
    // The refused paths share one message, so the user is told what to choose and not which of the
    // checks turned the path down.
    const Case cases[] = {
        {"inside", inside.string(), true},
        {"in a subfolder", (attention / "sub" / "C.pdf").string(), true},
        {"upper-case extension", bundle(2, "D.PDF").string(), true},
        {"outside", (root / "other" / "B.pdf").string(), false},
        {"sibling with a longer name", (root / "attention-old" / "B.pdf").string(), false},
        {"dot-dot out of attention", (attention / ".." / "other" / "B.pdf").string(), false},
        {"link leading out", (attention / "link.pdf").string(), false},
        {"not a .pdf name", (attention / "B.txt").string(), false},
        {"missing file", (attention / "missing.pdf").string(), false},
        {"a folder", (attention / "folder.pdf").string(), false},
        {"a link loop", (attention / "loop-a.pdf").string(), false},
        {"the attention folder", attention.string(), false},
        {"empty path", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(preview_manual_split(settings, c.source, Json::array()));
        } else {
            EXPECT_EQ(input_error_of([&] { preview_manual_split(settings, c.source, Json::array()); }), CHOOSE);
        }
    }
    // With no Attention folder configured even a good Bundle is refused; an empty path must not
    // end up standing for some other folder.
    auto unset = settings;
    unset["attention_path"] = "";
    EXPECT_EQ(input_error_of([&] { preview_manual_split(unset, inside.string(), Json::array()); }), CHOOSE);
}

TEST_F(ManualSplitTest, UnreadablePdfsAreInputErrors) {
    test::make_encrypted_pdf(attention / "locked.pdf", 3);
    const fs::path garbage = attention / "garbage.pdf";
    {
        std::string text = "this is not a PDF at all";
        write_file_exclusive(garbage, text);
    }
    const std::string full = test::numbered_pdf_bytes(6);
    // Half of a six-page PDF still begins like a PDF, so it gets past a look at its first bytes
    // and fails only when it is read further.
    write_file_exclusive(attention / "cut.pdf", full.substr(0, full.size() / 2));
    write_file_exclusive(attention / "empty.pdf", "");
    for (const char* name : {"locked.pdf", "garbage.pdf", "cut.pdf", "empty.pdf"}) {
        SCOPED_TRACE(name);
        const fs::path path = attention / name;
        // The bytes are compared before and after because opening a damaged PDF can involve
        // repairing it, and no repair may reach the file.
        const std::string before = test::slurp(path);
        const std::string message = input_error_of([&] { plan(path, {1}); });
        EXPECT_NE(message, "(no InputError)");
        // The message has to name the file, so an error text passed on without it would not be
        // enough.
        EXPECT_NE(message.find(name), std::string::npos) << message;
        EXPECT_EQ(test::slurp(path), before);
    }
    // A locked file is readable once its password is removed, so its message has to differ from
    // that for damage.
    EXPECT_NE(input_error_of([&] { plan(attention / "locked.pdf", {1}); }).find("password"), std::string::npos);
}

TEST_F(ManualSplitTest, RefusesWithoutWaitingOrRecoveryFolder) {
    const fs::path source = bundle();
    auto without = settings;
    // A setting of spaces only counts as not configured, just like a missing one.
    without["scanned_path"] = " ";
    EXPECT_EQ(input_error_of([&] { preview_manual_split(without, source.string(), Json::array()); }),
              "The Waiting folder is not configured.");
    // The settings are restored first, so the recovery folder is the only thing missing and the
    // message cannot come from the Waiting folder.
    without = settings;
    without.erase("recovery_path");
    EXPECT_EQ(input_error_of([&] { preview_manual_split(without, source.string(), Json::array()); }),
              "The recovery folder is not configured.");
}

// ---- Execution --------------------------------------------------------------------------

TEST_F(ManualSplitTest, SplitsTenPagesIntoMarkedSetsAndSkippedPdfs) {
    const fs::path source = bundle();
    const std::string checksum = sha256_file(source);
    // The dividers give the ranges 1-3, 4-7 and 8-10. Without pages 4, 5 and 10 the Sets hold 1-3,
    // 6-7 and 8-9, and the skipped pages form the groups 4-5 and 10.
    const ManualSplitPlan p = plan(source, {3, 7}, {4, 5, 10});

    // Whenever a Set PDF is renamed into the Waiting folder, its marker is already there.
    std::vector<std::string> renamed_without_marker;
    int set_renames = 0;
    // The hook runs before the step it names. Only renames into the Waiting folder matter here, so
    // those into the recovery and Attention folders are passed over. A Set visible without its
    // marker, even briefly, could be picked up as an ordinary Bundle.
    test::FaultHookGuard hook([&](std::string_view step) {
        const std::string prefix = "verified_copy.rename " + scanned.string() + "/";
        if (step.substr(0, prefix.size()) != prefix) return;
        ++set_renames;
        const fs::path target(std::string(step.substr(std::string("verified_copy.rename ").size())));
        if (!fs::exists(manual_set_marker(target))) renamed_without_marker.push_back(target.string());
    });
    const ManualSplitResult result = execute_manual_split(p);

    // The count gives the empty list below its meaning: if the hook had never matched a step, that
    // list would be empty as well.
    EXPECT_EQ(set_renames, 3);
    EXPECT_TRUE(renamed_without_marker.empty());
    // The id is 14 digits, a hyphen and 8 lower-case hexadecimal digits. It also serves as a
    // folder name and as a suffix for taken file names.
    EXPECT_TRUE(Regex("[0-9]{14}-[0-9a-f]{8}").full_match(result.operation_id).has_value()) << result.operation_id;
    const std::vector<std::string> set_names = {"B__Set01.pdf", "B__Set02.pdf", "B__Set03.pdf"};
    const std::vector<std::vector<int>> set_pages = {{1, 2, 3}, {6, 7}, {8, 9}};
    // The marker keeps the range between the dividers even where pages are skipped, so the second
    // Set is recorded as 4 to 7 with the pages 6 and 7.
    const std::vector<std::pair<int, int>> ranges = {{1, 3}, {4, 7}, {8, 10}};
    ASSERT_EQ(result.created_sets.size(), 3u);
    EXPECT_EQ(result.created_count, 3);
    std::set<std::string> expected_waiting;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(set_names[i]);
        const fs::path set_pdf = scanned / set_names[i];
        EXPECT_EQ(result.created_sets[i], set_pdf.string());
        EXPECT_EQ(page_numbers(set_pdf), set_pages[i]);
        const Json marker = Json::parse(test::slurp(manual_set_marker(set_pdf)));
        EXPECT_EQ(marker["operation_id"], result.operation_id);
        EXPECT_EQ(marker["original_bundle"], "B.pdf");
        EXPECT_EQ(marker["set_number"], static_cast<int>(i) + 1);
        EXPECT_EQ(marker["original_start_page"], ranges[i].first);
        EXPECT_EQ(marker["original_end_page"], ranges[i].second);
        EXPECT_EQ(marker["original_pages"], Json(set_pages[i]));
        EXPECT_EQ(marker["manually_confirmed"], true);
        expected_waiting.insert(set_names[i]);
        expected_waiting.insert(manual_set_marker(set_pdf).filename().string());
    }
    // Three PDFs and three markers are all that may be there; a temporary copy left behind would
    // show as an extra name.
    EXPECT_EQ(tree(scanned), expected_waiting);
    // The markers are no Bundles: the Waiting list holds the three Set PDFs only.
    std::set<std::string> listed;
    for (const WaitingEntry& entry : list_waiting(settings)) listed.insert(entry.filename);
    EXPECT_EQ(listed, std::set<std::string>(set_names.begin(), set_names.end()));

    EXPECT_EQ(result.created_skipped,
              (std::vector<std::string>{(attention / "B__Skipped01.pdf").string(),
                                        (attention / "B__Skipped02.pdf").string()}));
    EXPECT_EQ(result.skipped_count, 2);
    EXPECT_EQ(page_numbers(attention / "B__Skipped01.pdf"), (std::vector<int>{4, 5}));
    EXPECT_EQ(page_numbers(attention / "B__Skipped02.pdf"), (std::vector<int>{10}));
    EXPECT_EQ(tree(attention), (std::set<std::string>{"B__Skipped01.pdf", "B__Skipped02.pdf"}));

    const fs::path copy = recovery / "manual_splits" / result.operation_id / "B.pdf";
    EXPECT_EQ(result.recovery_folder, (recovery / "manual_splits" / result.operation_id).string());
    EXPECT_EQ(result.recovery_path, copy.string());
    // The recovery copy is the one place where the whole Bundle still exists after the split, so
    // its checksum is compared with the one taken before.
    EXPECT_EQ(tree(recovery), (std::set<std::string>{fs::relative(copy, recovery).string()}));
    EXPECT_EQ(sha256_file(copy), checksum);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(result.source_removed);
    EXPECT_TRUE(tree(scratch).empty());
    // The check above looks at files only; this one also finds an empty working folder.
    EXPECT_TRUE(fs::is_empty(scratch));

    const Json json = result;
    std::vector<std::string> keys = keys_of(json);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 13, keys.end()),
              (std::vector<std::string>{"operation_id", "recovery_folder", "recovery_path", "created_sets",
                                        "created_count", "created_skipped", "skipped_count", "source_removed"}));
    EXPECT_EQ(json["summary"], p.summary);
}

TEST_F(ManualSplitTest, TakenNamesGetTheOperationIdAndNothingIsOverwritten) {
    const fs::path source = bundle();
    write_file_exclusive(scanned / "B__Set01.pdf", "an earlier Set");
    // Only the marker's name is taken here, not that of the PDF. The pair has to move to a new
    // name together, otherwise the second Set would replace the earlier marker or be described by
    // it.
    write_file_exclusive(manual_set_marker(scanned / "B__Set02.pdf"), "an earlier marker");
    write_file_exclusive(attention / "B__Skipped01.pdf", "an earlier skipped PDF");
    // The dividers 3 and 6 give the ranges 1-3, 4-6 and 7-10. Page 2 is skipped, so the first Set
    // holds pages 1 and 3.
    const ManualSplitPlan p = plan(source, {3, 6}, {2});
    const ManualSplitResult result = execute_manual_split(p);
    const std::string id = result.operation_id;
    const fs::path set1 = scanned / ("B__Set01_" + id + ".pdf");
    const fs::path set2 = scanned / ("B__Set02_" + id + ".pdf");
    // Names are chosen one by one: the third is free and stays without the id although the first
    // two carry it.
    const fs::path set3 = scanned / "B__Set03.pdf";
    EXPECT_EQ(result.created_sets, (std::vector<std::string>{set1.string(), set2.string(), set3.string()}));
    EXPECT_EQ(page_numbers(set1), (std::vector<int>{1, 3}));
    EXPECT_EQ(page_numbers(set2), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(page_numbers(set3), (std::vector<int>{7, 8, 9, 10}));
    for (const auto& set : {set1, set2, set3}) EXPECT_TRUE(fs::exists(manual_set_marker(set)));
    EXPECT_EQ(test::slurp(scanned / "B__Set01.pdf"), "an earlier Set");
    EXPECT_EQ(test::slurp(manual_set_marker(scanned / "B__Set02.pdf")), "an earlier marker");
    const fs::path skipped = attention / ("B__Skipped01_" + id + ".pdf");
    EXPECT_EQ(result.created_skipped, (std::vector<std::string>{skipped.string()}));
    EXPECT_EQ(page_numbers(skipped), (std::vector<int>{2}));
    EXPECT_EQ(test::slurp(attention / "B__Skipped01.pdf"), "an earlier skipped PDF");
    EXPECT_FALSE(fs::exists(source));
}

TEST_F(ManualSplitTest, FailedStepRollsBackAndKeepsTheBundle) {
    struct Case {
        const char* name;
        std::string step;   // the fault point that fails
        // False for the failures that come before the copy has its final name. Later ones keep it,
        // so a rolled-back split may leave a complete second copy of the Bundle but never a
        // partial one in these cases.
        bool recovery_copy_kept;
    };
    auto set3 = [&] { return (scanned / "B__Set03.pdf").string(); };
    // Each text is compared as a prefix, so an entry may end before the part that changes from run
    // to run, such as the rest of the working folder's name. Most entries fail on the third Set,
    // when the rollback has more to undo than a single file.
    const Case cases[] = {
        {"recovery copy", "manual_split.recovery_copy ", false},
        {"recovery copy rename", "verified_copy.rename " + recovery.string(), false},
        {"third Set cut", "manual_split.cut " + scratch.string() + "/ravlo_manual_split_", true},
        {"third Set marker", "manual_split.marker " + manual_set_marker(set3()).string(), true},
        {"third Set copy", "manual_split.set " + set3(), true},
        {"third Set verification", "verified_copy.verify " + set3(), true},
        {"third Set rename", "verified_copy.rename " + set3(), true},
        {"third Set rename itself", "rename_no_replace " + set3(), true},
        {"skipped PDF", "manual_split.skipped ", true},
        {"Bundle removal", "manual_split.remove_source ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave their recovery copy behind, which would spoil the count of kept
        // files below.
        fs::remove_all(recovery);
        const fs::path source = bundle();
        const std::string checksum = sha256_file(source);
        const ManualSplitPlan p = plan(source, {3, 7}, {4});
        int cuts = 0;
        bool failed_once = false;
        test::FaultHookGuard hook([&](std::string_view step) {
            // The count has to come before the early return. A cut is reported with a working path
            // that cannot be written out in full beforehand, so the third one is found by
            // counting.
            if (step.rfind("manual_split.cut ", 0) == 0) ++cuts;
            // The hook throws once only; if it went on, a step of the same name during the
            // rollback would fail as well and hide what is being tested.
            if (failed_once || step.rfind(c.step, 0) != 0) return;
            if (step.rfind("manual_split.cut ", 0) == 0 && cuts != 3) return;
            failed_once = true;
            throw RuntimeFailure("disk full");
        });
        try {
            execute_manual_split(p);
            ADD_FAILURE() << "the split must fail";
        } catch (const RuntimeFailure& error) {
            // The original error has to come through, not one that arises while the files are
            // being undone.
            EXPECT_STREQ(error.what(), "disk full");
        }
        EXPECT_TRUE(failed_once);
        EXPECT_TRUE(tree(scanned).empty()) << fmt::format("{}", fmt::join(tree(scanned), ", "));
        // The Bundle stands alone in Attention again, so a skipped-page PDF that was already made
        // has been removed.
        EXPECT_EQ(tree(attention), (std::set<std::string>{"B.pdf"}));
        EXPECT_EQ(sha256_file(source), checksum);
        EXPECT_TRUE(fs::is_empty(scratch));
        const std::set<std::string> kept = tree(recovery);
        if (c.recovery_copy_kept) {
            // The test must stop here if the number is wrong, because the next line dereferences
            // the first entry.
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(sha256_file(recovery / *kept.begin()), checksum);
        } else {
            EXPECT_TRUE(kept.empty());
        }
        // Each round creates its Bundle anew under the same name.
        fs::remove(source);
    }
}

TEST_F(ManualSplitTest, SetCopyThatDoesNotVerifyFailsWithItsNameAndRollsBack) {
    const fs::path source = bundle();
    const ManualSplitPlan p = plan(source, {3, 7});
    // The in-progress copy of the second Set is damaged before it is compared.
    test::FaultHookGuard hook([&](std::string_view step) {
        if (step != "verified_copy.verify " + (scanned / "B__Set02.pdf").string()) return;
        for (const auto& entry : fs::directory_iterator(scanned)) {
            const std::string name = entry.path().filename().string();
            // The copy is in the Waiting folder under a hidden name made from the target, with
            // .tmp at its end, until it has been compared and renamed.
            if (name.rfind(".B__Set02.pdf.", 0) == 0 && entry.path().extension() == ".tmp") {
                std::string bytes = test::slurp(entry.path());
                // Flipping one bit in the middle keeps the length, so a comparison of sizes would
                // not notice the damage.
                bytes[bytes.size() / 2] ^= 0x20;
                fs::remove(entry.path());
                write_file_exclusive(entry.path(), bytes);
            }
        }
    });
    try {
        execute_manual_split(p);
        ADD_FAILURE() << "the split must fail";
    } catch (const RuntimeFailure& error) {
        // The message gives the final name of the Set and not that of the temporary copy.
        EXPECT_STREQ(error.what(), "Copy verification failed for B__Set02.pdf.");
    }
    EXPECT_TRUE(tree(scanned).empty());
    EXPECT_EQ(tree(attention), (std::set<std::string>{"B.pdf"}));
}

TEST_F(ManualSplitTest, FailureAfterTheBundleIsRemovedKeepsTheSets) {
    const fs::path source = bundle();
    const ManualSplitPlan p = plan(source, {3}, {10});
    test::FaultHookGuard hook([&](std::string_view step) {
        // The Bundle's absence is part of the condition so that the failure falls after its
        // removal, should Attention be flushed earlier too.
        if (step.rfind("manual_split.flush_attention ", 0) == 0 && !fs::exists(source))
            throw RuntimeFailure("flush failed");
    });
    // The call has to return normally. Once the Bundle is gone the new files take its place, and
    // undoing them would leave its pages only in the recovery folder.
    const ManualSplitResult result = execute_manual_split(p);
    EXPECT_TRUE(result.source_removed);
    EXPECT_FALSE(fs::exists(source));
    ASSERT_EQ(result.created_sets.size(), 2u);
    EXPECT_EQ(page_numbers(scanned / "B__Set01.pdf"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(page_numbers(scanned / "B__Set02.pdf"), (std::vector<int>{4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(fs::exists(manual_set_marker(scanned / "B__Set02.pdf")));
    EXPECT_EQ(page_numbers(attention / "B__Skipped01.pdf"), (std::vector<int>{10}));
}

TEST_F(ManualSplitTest, ChangedBundleIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const ManualSplitPlan&)> change;
        const char* message;
    };
    // The first entry leaves the access time alone and the second sets the modification time,
    // split into seconds and the rest: 1,500,000,001 ns becomes 1 s and 500,000,001 ns.
    auto set_mtime = [](const fs::path& path, std::int64_t ns) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"rewritten", [&](const fs::path& path, const ManualSplitPlan& p) {
             fs::remove(path);
             test::make_numbered_pdf(path, 9);
             // One nanosecond is enough: the time is compared exactly, not rounded to seconds.
             set_mtime(path, p.source_modified_at + 1);
         }, CHANGED},
        {"only touched", [&](const fs::path& path, const ManualSplitPlan& p) {
             // The bytes are untouched here, yet a different time alone already calls for a new
             // preview.
             set_mtime(path, p.source_modified_at + 1);
         }, CHANGED},
        {"removed", [](const fs::path& path, const ManualSplitPlan&) { fs::remove(path); }, CHANGED},
        {"contents changed, time put back", [&](const fs::path& path, const ManualSplitPlan& p) {
             fs::remove(path);
             // The page count is the same and the time is put back on the next line, so only the
             // checksum can tell this Bundle from the one in the plan.
             test::make_numbered_pdf(path, 10, 2);
             set_mtime(path, p.source_modified_at);
         }, CONTENTS_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = bundle();
        const ManualSplitPlan p = plan(source, {3});
        c.change(source, p);
        EXPECT_EQ(input_error_of([&] { execute_manual_split(p); }), c.message);
        EXPECT_TRUE(tree(scanned).empty());
        // These refusals come before a recovery copy is kept, so nothing has to be cleaned up.
        EXPECT_TRUE(tree(recovery).empty());
        fs::remove(source);
    }
}

TEST_F(ManualSplitTest, BundleRewrittenWhilePlanningIsRefused) {
    const fs::path source = bundle();
    // Two more pages arrive while the plan counts the pages of the old ten.
    test::FaultHookGuard hook([&](std::string_view step) {
        if (step.rfind("manual_split.count ", 0) == 0) {
            // A full second is added so that the new time differs from the old one even where file
            // times are coarse.
            const std::int64_t later = file_mtime_ns(source) + 1'000'000'000;
            write_file_atomic(source, test::numbered_pdf_bytes(12));
            const struct timespec times[2] = {{0, UTIME_OMIT}, {later / 1'000'000'000, later % 1'000'000'000}};
            ::utimensat(AT_FDCWD, source.c_str(), times, 0);
        }
    });
    // The preview itself reports nothing. It has to take the file's time before counting the
    // pages: taken afterwards, the new time would stand beside the old count of ten, and execution
    // would accept a plan that leaves out pages 11 and 12.
    const ManualSplitPlan p = plan(source, {3});
    // The hook is removed before execution, so the refusal comes from the rewrite during the
    // preview and not from a further one.
    set_fault_hook(nullptr);
    EXPECT_EQ(input_error_of([&] { execute_manual_split(p); }), CHANGED);
    EXPECT_TRUE(tree(scanned).empty());
    EXPECT_EQ(page_numbers(source).size(), 12u);
}

TEST_F(ManualSplitTest, BundleChangedWhileCopyingIsRefusedAndRolledBack) {
    const fs::path source = bundle();
    const ManualSplitPlan p = plan(source, {3});
    // The Bundle is rewritten between the change check and the recovery copy.
    test::FaultHookGuard hook([&](std::string_view step) {
        if (step.rfind("manual_split.recovery_copy ", 0) == 0) {
            // The new Bundle also has ten pages, numbered 5 to 14, so the page count does not give
            // the exchange away.
            write_file_atomic(source, test::numbered_pdf_bytes(10, 5));
        }
    });
    // The time was compared before this rewrite, so the refusal has to come from the checksum.
    EXPECT_EQ(input_error_of([&] { execute_manual_split(p); }), CONTENTS_CHANGED);
    EXPECT_TRUE(tree(scanned).empty());
    // The newer Bundle stays in place; the rollback must not put the planned state back over it.
    EXPECT_EQ(page_numbers(source), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_F(ManualSplitTest, BundleTouchedBeforeRemovalIsKeptAndTheSplitRolledBack) {
    const fs::path source = bundle();
    const ManualSplitPlan p = plan(source, {3}, {10});
    test::FaultHookGuard hook([&](std::string_view step) {
        // By this step the Sets have been made, so the refusal has to come from a second check
        // just before the Bundle is removed, and there is work to undo.
        if (step.rfind("manual_split.skipped ", 0) == 0) {
            // Only the modification time moves, to the present; the bytes stay the same and the
            // message is therefore CHANGED.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            ::utimensat(AT_FDCWD, source.c_str(), times, 0);
        }
    });
    EXPECT_EQ(input_error_of([&] { execute_manual_split(p); }), CHANGED);
    EXPECT_TRUE(tree(scanned).empty());
    // The skipped-page PDF for page 10 is gone again as well, which leaves Attention as it was
    // before the split.
    EXPECT_EQ(tree(attention), (std::set<std::string>{"B.pdf"}));
    EXPECT_EQ(page_numbers(source), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace ravlo
