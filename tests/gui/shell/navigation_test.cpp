/*
 * Checks the page table and the rule that decides, from the last visit, the current time and
 * whether a PDF is chosen, if opening a page records a time and if it loads.
 */
#include "gui/shell/navigation.h"

#include <gtest/gtest.h>

#include "gui/support/gui_test.h"

namespace ravlo::gui {
namespace {

// The whole list is compared, so a changed order fails as well as a changed name. An unknown name
// gives a null rule, which callers must test for before use.
TEST(Navigation, PagesInOrderWithTheirEntryOperations) {
    const QStringList expected = {"Dashboard", "Processing Profiles", "Archive", "Waiting Documents",
                                  "Attention / Review", "Add Follow-up", "Folder Merging", "Quarantine", "Settings"};
    EXPECT_EQ(navigation(), expected);
    EXPECT_EQ(page_rule("Archive")->entry, EntryOperation::load_root);
    EXPECT_EQ(page_rule("Add Follow-up")->entry, EntryOperation::open_page);
    EXPECT_EQ(page_rule("Dashboard")->entry, EntryOperation::none);
    EXPECT_EQ(page_rule("Quarantine")->entry, EntryOperation::refresh);
    EXPECT_EQ(page_rule("Unknown"), nullptr);
}

TEST(Navigation, ReloadRule) {
    struct Case {
        const char* page;
        bool has_source;
        std::optional<double> last;
        double now;
        // The first flag records the visit time, the second runs the page's entry operation.
        VisitDecision expected;
    };
    // The 30 s limit is inclusive: after a visit at 100.0, 129.9 is 29.9 s later and does nothing,
    // while 130.0 reloads. A first visit at 0.0 counts as 60 s and loads.
    const Case cases[] = {
        // 30 s pages: never visited counts as -60; the time is recorded before the entry call.
        {"Quarantine", false, std::nullopt, 0.0, {true, true}},
        {"Quarantine", false, 100.0, 129.9, {false, false}},
        {"Quarantine", false, 100.0, 130.0, {true, true}},
        {"Settings", true, 100.0, 110.0, {false, false}},
        // The Dashboard records a time and loads nothing.
        {"Dashboard", false, std::nullopt, 5.0, {true, false}},
        {"Dashboard", false, 4.0, 5.0, {false, false}},
        // Waiting loads on every visit, the two filing pages unless a PDF is chosen.
        {"Waiting Documents", false, 100.0, 100.5, {false, true}},
        {"Attention / Review", false, 100.0, 100.5, {false, true}},
        {"Attention / Review", true, std::nullopt, 0.0, {false, false}},
        {"Add Follow-up", false, 100.0, 100.5, {false, true}},
        {"Add Follow-up", true, 100.0, 500.0, {false, false}},
    };
    for (const Case& c : cases) {
        const PageRule* rule = page_rule(c.page);
        // Stops at a misspelt page name before the rule is dereferenced below.
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(page_visit(*rule, c.has_source, c.last, c.now), c.expected)
            << c.page << " at " << c.now;
    }
}

}  // namespace
}  // namespace ravlo::gui
