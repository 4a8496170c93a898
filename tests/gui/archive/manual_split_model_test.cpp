/*
 * Checks the rules of a manual Bundle split without a window: which pages may end a Set, which
 * ticks may change, and the texts that go with each step. Most of it is a table of short action
 * scripts that apply() plays on a fresh ManualSplitModel, after which the dividers, skipped pages,
 * rows and messages are compared. Sets are built from the front, each starting after the one
 * before, and undo takes them off from the back. The later tests cover page clicks, the comparison
 * of the host's preview with the model, and the texts made from the host's replies.
 */
#include "gui/archive/manual_split_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravlo::gui {
namespace {

// A person's actions in order: "t5" ticks page 5, "u5" unticks it, "e3" ends a Set on page 3,
// "z" undoes the last Set.
struct ActionCase {
    // Shown by SCOPED_TRACE when a case fails, since all cases run inside one test.
    const char* name;
    int pages;
    std::vector<std::string> actions;
    // The last page of each confirmed Set except the latest one: "e3" alone gives none, and "e3",
    // "e6" give {3}.
    std::vector<int> dividers;
    std::vector<int> skipped;
    // Label, page range and count of pages kept. "4-6 (skip 5)" counts 2, because the skipped page
    // stays in the range but not in the count.
    std::vector<SplitTableRow> rows;
    // An empty text means that the status is not compared in this case.
    std::string last_status;   // status of the last action that was done
    std::string last_refusal;  // refusal of the last action (empty when it was done)
};

// Plays one action and returns its refusal, which is empty when there was none. The status goes
// out through the parameter so that it can outlive later actions.
std::string apply(ManualSplitModel& model, const std::string& action, std::string& status) {
    // "t10" gives page 10. "z" has no number, and std::stoi throws on an empty text, so it gets 0,
    // which undo does not use.
    const int page = action.size() > 1 ? std::stoi(action.substr(1)) : 0;
    SplitStep step;
    switch (action[0]) {
        case 't':
            // A tick reports just true or false, so this fixed text stands in for a refusal in the
            // table. Ticks leave the status alone.
            return model.set_skipped(page, true) ? "" : "tick refused";
        case 'u':
            return model.set_skipped(page, false) ? "" : "tick refused";
        case 'e':
            step = model.create_set_ending(page);
            break;
        case 'z':
            step = model.undo_last_set();
            break;
    }
    // A refused step keeps the status of the last step that was done.
    if (step.done) status = step.status;
    return step.refusal;
}

TEST(ManualSplitModel, ActionsGiveDividersSkippedPagesRowsAndTexts) {
    // The refusals name the next free start: after "e3" it is page 4, so "e2" and a second "e3"
    // both answer "Select page 4". In the final case pages 1-9 are taken and the ticked page 10 is
    // all that is left, so a Set there would hold nothing and the text advises undoing instead.
    const std::vector<ActionCase> cases = {
        {"one page, one Set", 1, {"e1"}, {}, {}, {{"Set 1", "1-1", "1"}},
         "Set 1 created from pages 1-1. All pages assigned - click Preview Split.", ""},
        {"two Sets, page 5 skipped", 6, {"t5", "e3", "e6"}, {3}, {5},
         {{"Set 1", "1-3", "3"}, {"Set 2", "4-6 (skip 5)", "2"}},
         "Set 2 created from pages 4-6. All pages assigned - click Preview Split.", ""},
        {"a Set part way", 6, {"e3"}, {}, {}, {{"Set 1", "1-3", "3"}},
         "Set 1 created from pages 1-3. Now select the last page of Set 2.", ""},
        {"several skips listed", 8, {"t2", "t4", "e5", "e8"}, {5}, {2, 4},
         {{"Set 1", "1-5 (skip 2, 4)", "3"}, {"Set 2", "6-8", "3"}}, "", ""},
        {"end before the next start", 6, {"e3", "e2"}, {}, {}, {{"Set 1", "1-3", "3"}}, "",
         "Select page 4 or a later unassigned page that is not skipped."},
        {"end on a ticked page", 6, {"t4", "e4"}, {}, {4}, {}, "",
         "Select page 1 or a later unassigned page that is not skipped."},
        {"end on a page already in a Set", 6, {"e3", "e3"}, {}, {}, {{"Set 1", "1-3", "3"}}, "",
         "Select page 4 or a later unassigned page that is not skipped."},
        {"ticks inside a Set are fixed", 6, {"t2", "e3", "u2"}, {}, {2}, {{"Set 1", "1-3 (skip 2)", "2"}}, "",
         "tick refused"},
        {"untick before the Set", 6, {"t2", "u2", "e3"}, {}, {}, {{"Set 1", "1-3", "3"}}, "", ""},
        {"undo frees the pages and their ticks", 6, {"t2", "e3", "z", "u2"}, {}, {}, {},
         "Last Set removed. Select the last page of Set 1.", ""},
        {"undo after two Sets", 6, {"e3", "e6", "z"}, {}, {}, {{"Set 1", "1-3", "3"}},
         "Last Set removed. Select the last page of Set 2.", ""},
        {"undo with nothing confirmed", 6, {"z"}, {}, {}, {}, "", ""},
        // A ticked last page may end the final Set, so trailing separator sheets stay in Attention.
        {"ticked last page ends the final Set", 10, {"t10", "e5", "e10"}, {5}, {10},
         {{"Set 1", "1-5", "5"}, {"Set 2", "6-10 (skip 10)", "4"}},
         "Set 2 created from pages 6-10. All pages assigned - click Preview Split.", ""},
        {"trailing run of ticked pages", 10, {"t9", "t10", "e10"}, {}, {9, 10}, {{"Set 1", "1-10 (skip 9, 10)", "8"}},
         "Set 1 created from pages 1-10. All pages assigned - click Preview Split.", ""},
        {"final Set of skipped pages only", 10, {"t10", "e9", "e10"}, {}, {10}, {{"Set 1", "1-9", "9"}}, "",
         "Set 2 would contain only skipped pages. Undo the last Set and end it on page 10 instead."},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so that no ticks or Sets carry over.
        ManualSplitModel model(c.pages);
        std::string status, refusal;
        // Each action overwrites the refusal, so only the one from the last action is compared. An
        // unexpected refusal earlier in a script shows up in the dividers or rows instead.
        for (const std::string& action : c.actions) refusal = apply(model, action, status);
        EXPECT_EQ(model.dividers(), c.dividers);
        EXPECT_EQ(model.skipped_pages(), c.skipped);
        EXPECT_EQ(model.table_rows(), c.rows);
        if (!c.last_status.empty()) {
            EXPECT_EQ(status, c.last_status);
        }
        // Unlike the status this is compared in every case, so an empty text here demands that the
        // last action was not refused.
        EXPECT_EQ(refusal, c.last_refusal);
    }
}

TEST(ManualSplitModel, CreateWithoutCurrentPageAsksForOne) {
    ManualSplitModel model(3);
    // nullopt stands for a page list with no current page. It gets a text of its own and leaves
    // the model unchanged.
    const SplitStep step = model.create_set_ending(std::nullopt);
    EXPECT_FALSE(step.done);
    EXPECT_EQ(step.refusal, "Select the last page of the next Set.");
    EXPECT_TRUE(model.confirmed_ranges().empty());
}

TEST(ManualSplitModel, UndoMakesTheLastEndCurrent) {
    ManualSplitModel model(6);
    model.create_set_ending(3);
    model.create_set_ending(6);
    const SplitStep step = model.undo_last_set();
    // The end of the removed Set becomes current, so the person can pick a nearby page at once.
    EXPECT_EQ(step.current_page, 6);
    // Pages 4 to 6 are free again and their ticks can be changed, while page 3 still belongs to
    // Set 1 and stays fixed.
    EXPECT_EQ(model.page(5).set_number, 0);
    EXPECT_TRUE(model.page(5).tick_editable);
    EXPECT_EQ(model.page(3).set_number, 1);
    EXPECT_FALSE(model.page(3).tick_editable);
}

TEST(ManualSplitModel, ClickEnablesCreateOnlyWhereASetMayEnd) {
    ManualSplitModel model(10);
    // With Set 1 ending on 3 the next Set starts at 4. Both 5 and 10 are ticked, but only 10 is
    // the last page, so a Set may end on 10 and not on 5. Page 4 itself is allowed and gives the
    // one-page range 4-4.
    model.set_skipped(5, true);
    model.set_skipped(10, true);
    model.create_set_ending(3);
    struct Case {
        int page;
        bool enabled;
        const char* status;
    };
    const Case cases[] = {
        {2, false, "Page 2 belongs to Set 1."},
        {5, false, "Page 5 will be skipped and retained in Attention."},
        {4, true, "Set 2 will contain pages 4-4. Click Create Set Ending Here to confirm."},
        {7, true, "Set 2 will contain pages 4-7. Click Create Set Ending Here to confirm."},
        {10, true, "Set 2 will contain pages 4-10. Click Create Set Ending Here to confirm."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        // A click reports what would happen and creates nothing, so the five cases can share one
        // model.
        const PageClick click = model.click(c.page);
        EXPECT_EQ(click.create_enabled, c.enabled);
        EXPECT_EQ(click.status, c.status);
    }
    // A ticked page inside a confirmed range has no Set but keeps its fixed tick.
    ManualSplitModel ranged(4);
    ranged.set_skipped(2, true);
    ranged.create_set_ending(3);
    // The tick decides the text here: although page 2 lies within 1-3, it is reported as skipped
    // and not as part of Set 1.
    EXPECT_EQ(ranged.click(2).status, "Page 2 will be skipped and retained in Attention.");
    EXPECT_FALSE(ranged.click(2).create_enabled);
}

TEST(ManualSplitModel, PreviewNeedsEveryPageAssigned) {
    ManualSplitModel model(4);
    EXPECT_EQ(model.preview_refusal(), "Create Sets until every Bundle page has been assigned.");
    model.create_set_ending(2);
    // Pages 3 and 4 are still unassigned, so one confirmed Set is refused just as none is.
    EXPECT_EQ(model.preview_refusal(), "Create Sets until every Bundle page has been assigned.");
    model.create_set_ending(4);
    EXPECT_EQ(model.preview_refusal(), "");
    // The signature holds the dividers and the skipped pages, here a divider after page 2 and no
    // skips.
    EXPECT_EQ(model.signature(), (SplitSignature{{2}, {}}));
}

// Builds a preview reply like the host's from page ranges, both ends included, numbering the Sets
// from 1.
Json host_plan(int page_count, std::vector<std::pair<int, int>> sets, std::vector<std::pair<int, int>> groups) {
    Json reply = {{"page_count", page_count}, {"sets", Json::array()}, {"skipped_groups", Json::array()}};
    int i = 0;
    for (auto [start, end] : sets)
        reply["sets"].push_back({{"set_number", ++i}, {"page_count", end - start + 1}, {"start_page", start}, {"end_page", end}});
    for (auto [start, end] : groups) reply["skipped_groups"].push_back({{"start_page", start}, {"end_page", end}});
    return reply;
}

TEST(ManualSplitModel, HostPreviewMustDescribeTheSplitShown) {
    ManualSplitModel model(6);
    model.set_skipped(5, true);
    model.create_set_ending(3);
    model.create_set_ending(6);
    // The reply gives Set 2 three pages where the model keeps two, and it is still accepted. The
    // match rests on the total, the ranges and the skipped runs.
    EXPECT_EQ(model.preview_mismatch(host_plan(6, {{1, 3}, {4, 6}}, {{5, 5}})), "");
    // The host counts a page more (a file one PDF reader repairs and the other does not).
    const std::string longer = model.preview_mismatch(host_plan(7, {{1, 3}, {4, 7}}, {{5, 5}}));
    EXPECT_NE(longer.find("the host reads 7 pages, this window shows 6"), std::string::npos) << longer;
    EXPECT_NE(longer.find("No Sets were created."), std::string::npos);
    // Same count but other ranges or skipped runs.
    EXPECT_NE(model.preview_mismatch(host_plan(6, {{1, 3}, {4, 5}, {6, 6}}, {{5, 5}})), "");
    // The ranges agree, but the reply leaves out the skipped page 5, which would then be lost to
    // Attention unnoticed.
    EXPECT_NE(model.preview_mismatch(host_plan(6, {{1, 3}, {4, 6}}, {})), "");
    // A reply without the expected fields counts as a mismatch and must not throw.
    EXPECT_NE(model.preview_mismatch(Json::object()), "");
}

TEST(ManualSplitTexts, PageLooksAndHostTexts) {
    EXPECT_EQ(split_page_loading_text(4), "Page 4\nLoading...");
    // The values are the page, its Set number (0 for none), whether it is ticked, and whether the
    // tick can still be changed.
    EXPECT_EQ(split_page_text({4, 2, false, false}), "Page 4\nSet 2");
    EXPECT_EQ(split_page_text({5, 0, true, false}), "Page 5\nSKIP");
    EXPECT_EQ(split_page_text({6, 0, false, true}), "Page 6\nSkip");
    EXPECT_EQ(split_page_background({4, 2, false, false}), "#dcebd5");
    EXPECT_EQ(split_page_background({5, 0, true, true}), "#eadada");
    // An empty colour means that a free page keeps the list's normal background.
    EXPECT_EQ(split_page_background({6, 0, false, true}), "");

    // One run of a single page and one of two, to show both forms: 5-5 is written "5" and 8-9 is
    // written "8-9". Set 2 shows the page_count it was given, 2, and not the length of 4-6.
    Json plan = {{"sets", {{{"set_number", 1}, {"page_count", 3}, {"start_page", 1}, {"end_page", 3}},
                           {{"set_number", 2}, {"page_count", 2}, {"start_page", 4}, {"end_page", 6}}}},
                 {"skipped_groups", {{{"start_page", 5}, {"end_page", 5}}, {{"start_page", 8}, {"end_page", 9}}}}};
    EXPECT_EQ(split_preview_status(plan),
              "PREVIEW COMPLETE - 2 Sets\nSet 1: 3 page(s) from 1-3, Set 2: 2 page(s) from 4-6\n"
              "Skipped pages retained in Attention: 5, 8-9\n"
              "No archive files have changed. You may now create the Sets for processing.");
    // Without skipped runs the whole "Skipped pages" line disappears and no empty line is left
    // behind.
    plan["skipped_groups"] = Json::array();
    EXPECT_EQ(split_preview_status(plan),
              "PREVIEW COMPLETE - 2 Sets\nSet 1: 3 page(s) from 1-3, Set 2: 2 page(s) from 4-6\n"
              "No archive files have changed. You may now create the Sets for processing.");
    // Only the part after the last backslash is shown. The sentence on skipped pages is fixed, as
    // the plan has no skipped runs at this point.
    EXPECT_EQ(split_confirmation_text(plan, "C:\\Archive\\attention\\Scan 4.pdf"),
              "Create 2 Sets from Scan 4.pdf?\n\nThe original PDF will be kept in Recovery. "
              "Skipped pages will remain in Attention.");
    EXPECT_EQ(split_complete_text({{"created_count", 2}, {"skipped_count", 1}, {"recovery_folder", "/r/x"}}),
              "Created 2 confirmed Sets in Waiting.\n\nRetained 1 skipped document(s) in Attention.\n\n"
              "Ravlo will use the manual boundaries during processing.\n\nRecovery: /r/x");
    // With nothing skipped the "Retained" paragraph is left out altogether.
    EXPECT_EQ(split_complete_text({{"created_count", 1}, {"skipped_count", 0}, {"recovery_folder", "/r/y"}}),
              "Created 1 confirmed Sets in Waiting.\n\nRavlo will use the manual boundaries during processing."
              "\n\nRecovery: /r/y");
}

}  // namespace
}  // namespace ravlo::gui
