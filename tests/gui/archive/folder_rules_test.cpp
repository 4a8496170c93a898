// The Folder Merging page's rules: the folder table's rows, decisions and readiness.
#include "gui/archive/folder_rules.h"

#include <gtest/gtest.h>

namespace ravlo::gui {
namespace {

// Builds one listing entry with the three fields these tests read. The path is derived from the
// name, so folder("A", {}) can be addressed as "/sorted/A" in the preview test below.
Json folder(const std::string& name, std::vector<std::string> similar) {
    return Json{{"name", name}, {"path", "/sorted/" + name}, {"similar", similar}};
}

// name, or "name / similar" for a pair row.
std::vector<std::string> shown(const std::vector<FolderRow>& rows) {
    std::vector<std::string> out;
    for (const FolderRow& row : rows) {
        const std::string name = row.folder["name"].get<std::string>();
        // row.similar is the spelling found in the entry's similar list, not the name of another
        // listed folder. That is why "Smith Ltd / SMITH LTD" can be a row although no folder is
        // listed under that spelling.
        out.push_back(row.is_pair() ? name + " / " + row.similar : name);
    }
    return out;
}

// Eight entries that give four pair rows. "Strasse Bau GmbH" names nothing itself, yet it counts
// as a pair member because "Straße Bau" names it in other case. An entry added here changes the
// rows expected in the table, the two lookups by term and the "Folders: 8" text further down.
const Json LISTING = Json::array({
    folder("Smith & Co", {"Smith Co"}),
    folder("Smith Co", {"Smith & Co"}),  // names the first back: one row
    folder("Smith Ltd", {"Smith Ltd.", "SMITH LTD"}),
    folder("Smith Ltd.", {"smith ltd"}),  // the same pair as the first under other case
    folder("Straße Bau", {"STRASSE BAU GmbH"}),
    folder("Strasse Bau GmbH", {}),
    folder("Zeta Holdings", {}),
    folder("Müller", {}),
});

// One row of the filter table. The name also becomes the test's suffix, so it must be unique and
// hold only letters, digits and underscores, as GoogleTest requires.
struct FilterCase {
    const char* name;
    const char* filter;
    bool only_similar;
    std::vector<std::string> rows;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class FolderFilter : public ::testing::TestWithParam<FilterCase> {};

// Whole vectors are compared, so a wrong order, an extra row or a duplicate pair fails as well as
// a missing row.
TEST_P(FolderFilter, RowsFollowTermsPairsAndTheTick) {
    EXPECT_EQ(shown(filter_folder_rows(LISTING, GetParam().filter, GetParam().only_similar)), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderFilter,
    ::testing::Values(
        FilterCase{"all_pairs", "", true,
                   {"Smith & Co / Smith Co", "Smith Ltd / Smith Ltd.", "Smith Ltd / SMITH LTD",
                    "Straße Bau / STRASSE BAU GmbH"}},
        // Every term must occur: "smith ltd" keeps Smith Ltd / Smith Ltd. and drops Smith & Co.
        FilterCase{"smith_ltd", "smith ltd", true, {"Smith Ltd / Smith Ltd.", "Smith Ltd / SMITH LTD"}},
        FilterCase{"terms_across_both_names", "  co   &  ", true, {"Smith & Co / Smith Co"}},
        // Full case folding: ß matches "ss" both ways.
        FilterCase{"full_folding", "STRASSE", true, {"Straße Bau / STRASSE BAU GmbH"}},
        FilterCase{"full_folding_back", "straße gmbh", true, {"Straße Bau / STRASSE BAU GmbH"}},
        // Tick off: folders in no pair follow the pair rows.
        FilterCase{"tick_off", "", false,
                   {"Smith & Co / Smith Co", "Smith Ltd / Smith Ltd.", "Smith Ltd / SMITH LTD",
                    "Straße Bau / STRASSE BAU GmbH", "Zeta Holdings", "Müller"}},
        // A folder in a pair is never listed alone, even when the terms hide its pair.
        FilterCase{"pair_member_hidden", "gmbh zzz", false, {}},
        FilterCase{"alone_matches", "MÜLLER", false, {"Müller"}},
        FilterCase{"nothing", "nobody", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks at the row records themselves, which shown() flattens to text, and then at listings of the
// wrong shape.
TEST(FolderFilter, PairRowsCarryThePairRecordAndBadListingsGiveNoRows) {
    const auto rows = filter_folder_rows(LISTING, "zeta", false);
    // Asserted rather than expected, because the next line indexes the row and would read past the
    // end of an empty vector.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].is_pair());
    const auto pairs = filter_folder_rows(LISTING, "smith co", true);
    ASSERT_EQ(pairs.size(), 1u);
    // folder_a is the entry that the row came from and folder_b the name in its similar list.
    // "Smith & Co" comes first in the listing, so it takes the first place and the row carries its
    // path.
    EXPECT_EQ(pairs[0].pair().folder_a, "Smith & Co");
    EXPECT_EQ(pairs[0].pair().folder_b, "Smith Co");
    EXPECT_EQ(pairs[0].folder["path"], "/sorted/Smith & Co");

    EXPECT_TRUE(filter_folder_rows(Json(), "", false).empty());
    EXPECT_TRUE(filter_folder_rows(Json::object(), "", false).empty());
    // Null, a number and an empty string in the similar list are passed over, and so is the entry
    // 7, which is no object. What remains of this listing is the one row "A / B", even though the
    // entry for A has no path.
    const Json odd = Json::array({Json{{"name", "A"}, {"similar", Json::array({nullptr, 5, "", "B"})}}, 7});
    EXPECT_EQ(shown(filter_folder_rows(odd, "", true)), std::vector<std::string>{"A / B"});
}

TEST(MergeDecisions, LabelsFindingsAndReadiness) {
    EXPECT_EQ(std::string(ACTION_LABELS[0].label), "Choose what Ravlo should do");
    EXPECT_EQ(action_index("keep_both_rename_source"), 3);
    EXPECT_EQ(action_index("cancel"), 4);
    // Index 0 is the "Choose what Ravlo should do" entry, so an unknown or empty action falls back
    // to no decision and not to one of the real actions.
    EXPECT_EQ(action_index("copy"), 0);
    EXPECT_EQ(action_index(""), 0);
    EXPECT_EQ(finding_text("none"), "No conflict");
    EXPECT_EQ(finding_text("identical"), "Exact duplicate");
    EXPECT_EQ(finding_text("different"), "Same path, different contents");
    // A finding without a text of its own is shown as it came.
    EXPECT_EQ(finding_text("odd"), "odd");

    // Ready needs a plan and a real decision for every conflict. A plan with an empty list is
    // ready because there is nothing to decide, while one "" among the decisions, or one "cancel",
    // holds back the whole merge.
    struct Case { bool plan; std::vector<std::string> decisions; bool ready; };
    for (const Case& c : {Case{false, {}, false}, Case{true, {}, true}, Case{true, {"keep_source"}, true},
                          Case{true, {"keep_source", ""}, false}, Case{true, {"cancel", "keep_source"}, false},
                          Case{true, {"keep_destination", "keep_both_rename_source"}, true}}) {
        EXPECT_EQ(merge_ready(c.plan, c.decisions), c.ready);
    }
}

TEST(MergeDecisions, PreviewNeedsTwoDifferentListedFolders) {
    // Both paths must occur in the listing: C is refused because no entry has that path, although
    // the text is well formed. The same folder on both sides and an empty choice are refused too.
    const Json items = Json::array({folder("A", {}), folder("B", {})});
    EXPECT_TRUE(preview_ready("/sorted/A", "/sorted/B", items));
    EXPECT_FALSE(preview_ready("/sorted/A", "/sorted/A", items));
    EXPECT_FALSE(preview_ready("", "/sorted/B", items));
    EXPECT_FALSE(preview_ready("/sorted/A", "/sorted/C", items));
}

TEST(MergeTexts, SummariesAndQuestions) {
    // The folder count is the length of items, while the match count is taken from
    // similarity_count as reported.
    EXPECT_EQ(folders_summary(Json{{"items", LISTING}, {"similarity_count", 4}}), "Folders: 8   Potential matches: 4");
    // The noun follows the applied count: 1 gives "match", 0 and 2 give "matches". The match total
    // after it has fixed wording.
    EXPECT_EQ(ignored_summary(Json{{"applied", 1}, {"similarity_count", 3}}),
              "Ignored 1 folder match. Potential matches: 3");
    EXPECT_EQ(ignored_summary(Json{{"applied", 0}, {"similarity_count", 3}}),
              "Ignored 0 folder matches. Potential matches: 3");
    EXPECT_EQ(ignored_summary(Json{{"applied", 2}, {"similarity_count", 1}}),
              "Ignored 2 folder matches. Potential matches: 1");
    // A null pointer stands for no chosen folder.
    EXPECT_EQ(folder_information(nullptr), "Choose a folder");
    const Json smith = folder("Smith Ltd", {"Smith Ltd.", "SMITH LTD"});
    EXPECT_EQ(folder_information(&smith),
              "File totals are calculated only when Preview Merge is pressed.\nSimilar names: Smith Ltd., SMITH "
              "LTD\n/sorted/Smith Ltd");
    const Json zeta = folder("Zeta", {});
    EXPECT_EQ(folder_information(&zeta),
              "File totals are calculated only when Preview Merge is pressed.\nSimilar names: None\n/sorted/Zeta");
    // 1536 bytes divided by 1024 gives the 1.5 KB shown.
    EXPECT_EQ(plan_summary(Json{{"file_count", 3}, {"total_bytes", 1536}, {"conflict_count", 1}, {"api_calls", 0}}),
              "3 files · 1.5 KB · 1 conflicts · 0 AI calls. Resolve every red row before completing the merge.");
    // The plan carries 7 api_calls here and the question still reads "AI calls: 0", so this test
    // pins that line as independent of the plan's field.
    EXPECT_EQ(final_merge_question(Json{{"source_path", "/s/A"}, {"destination_path", "/s/B"}, {"file_count", 2},
                                        {"conflict_count", 1}, {"api_calls", 7}}),
              "SOURCE — will be removed after recovery:\n/s/A\n\nDESTINATION — will remain:\n/s/B\n\nFiles: 2\n"
              "Conflicts resolved: 1\nAI calls: 0\n\nA complete verified recovery copy will be kept. Continue?");
    EXPECT_EQ(merge_complete_text(Json{{"destination_path", "/s/B"}, {"recovery_folder", "/r/folder_merge_x"}}),
              "The folders were merged and verified.\n\nDestination:\n/s/B\n\nRecovery:\n/r/folder_merge_x");
}

}  // namespace
}  // namespace ravlo::gui
