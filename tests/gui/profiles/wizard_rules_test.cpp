/*
 * Pins down the behaviour of the helpers behind the profile wizard: archive roots and templates,
 * the decision to replace a draft, keys and names, the rule list, zoom labels and zone geometry.
 * Many tests walk a table of inputs with expected results and print the failing input. Drafts are
 * built from the real templates and then altered in one place, so a differing result can be traced
 * to that alteration. The list helpers change a vector in place and return the row to select,
 * while the geometry tests share one canvas of 400 by 500 pixels.
 */
#include "gui/profiles/wizard_rules.h"

#include <functional>

#include <gtest/gtest.h>

#include "gui/profiles/zone_geometry.h"

namespace ravlo::gui {
namespace {

// Builds a full template draft and swaps the path of its first folder, so the tests rely on the
// incoming folder standing at index 0 in the template.
ProcessingProfileDraft with_incoming(const std::string& path) {
    ProcessingProfileDraft draft = corvane_profile_template("/srv/archive");
    draft.folders[0].path = path;
    return draft;
}

// The root is what remains after trailing separators and a last component equal to "scanned" are
// dropped, in either slash style and any letter case. The match covers the whole component:
// "scanned_old" and "myscanned" give an empty root. So does a path with nothing before the scanned
// part, such as "/scanned".
TEST(ArchiveRoot, IsTheIncomingFolderWithoutItsScannedPart) {
    struct Case {
        std::string incoming;
        std::string root;
    };
    const Case cases[] = {
        {R"(\\nas\share\Scanned\)", R"(\\nas\share)"},
        {R"(\\nas\share\scanned)", R"(\\nas\share)"},
        {R"(\\nas\share\\SCANNED\\)", R"(\\nas\share)"},
        {"//nas/share/scanned/", "//nas/share"},
        {"/srv/archive/scanned", "/srv/archive"},
        {"/srv/archive/scanned_old", ""},
        {"/srv/archive/myscanned", ""},
        {"scanned", ""},
        {"/scanned", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_root_of(with_incoming(c.incoming)), c.root) << c.incoming;

    ProcessingProfileDraft none = with_incoming("/srv/archive/scanned");
    // Erasing the first entry moves another folder to index 0. The result must still be empty, not
    // a root derived from whichever folder comes next.
    none.folders.erase(none.folders.begin());
    EXPECT_EQ(archive_root_of(none), "");
}

// Round trip: a root put into a template must be read back from the finished draft, whichever type
// built it.
TEST(ArchiveRoot, ComesBackFromEveryTemplateOfANativeRoot) {
    for (const char* root : {"/srv/archive", "/srv/archive/", "/mnt/share/Firm Archive", ""}) {
        // Trailing slashes do not survive the round trip, so "/srv/archive/" is expected back as
        // "/srv/archive". The empty check in the loop is needed because back() on an empty string
        // is undefined.
        std::string expected = root;
        while (!expected.empty() && expected.back() == '/') expected.pop_back();
        for (const char* type : {"corvane", "standard_invoice", "custom", "imported"}) {
            EXPECT_EQ(archive_root_of(template_for_type(type, root)), expected) << root << " " << type;
        }
    }
}

TEST(Templates, TheBundleAndSetTemplateIsTheFirmOneRenamedWithADisabledTask) {
    const ProcessingProfileDraft draft = new_bundle_set_template("/srv/archive");
    EXPECT_EQ(draft.name, "Document Archive");
    EXPECT_EQ(draft.profile_type, "corvane");
    EXPECT_EQ(draft.notes, "Created from the Bundle and Set Archive template.");
    EXPECT_EQ(draft.schedule.task_strategy, "ravlo_disabled");
    EXPECT_EQ(draft.schedule.task_name, "Ravlo Nightly Processor");
    // Comparing with a freshly built template keeps this check valid when the field list itself
    // changes.
    EXPECT_EQ(draft.fields, corvane_profile_template("/srv/archive").fields);
    EXPECT_EQ(template_for_type("standard_invoice", "/a").name, "Standard Invoice Archive");
    EXPECT_EQ(template_for_type("custom", "/a").name, "New Custom Processing Profile");
    // "imported" has no template name of its own here and ends up with the same name as the bundle
    // and set template.
    EXPECT_EQ(template_for_type("imported", "/a").name, "Document Archive");
}

// Three outcomes: an unchanged type and root keep the pages, whatever they contain; a changed
// selection replaces them if they still match the current template; otherwise the person is asked.
// A changed name alone does not count as an edit, since switched_name deals with it separately.
// Pages that were not gathered lead to a question even when the draft passed in is pristine.
TEST(TemplateSwitch, AsksBeforeReplacingAnythingThePersonEntered) {
    const ProcessingProfileDraft pristine = new_bundle_set_template("/srv/archive");
    ProcessingProfileDraft renamed = pristine;
    renamed.name = "Our Archive";
    ProcessingProfileDraft edited = pristine;
    edited.output_rules.filename_pattern = "{Job Number}.pdf";
    ProcessingProfileDraft with_example = pristine;
    with_example.examples.push_back({"invoice", "/samples/a.pdf", 2, "Standard", {}, std::nullopt});
    ProcessingProfileDraft other_folders = pristine;
    other_folders.folders[1].path = "/elsewhere/sorted";

    struct Case {
        const char* type;
        const char* root;
        // Points at the drafts declared above, which must outlive the table.
        const ProcessingProfileDraft* pages;
        bool gathered;
        TemplateSwitch expected;
    };
    const Case cases[] = {
        {"corvane", "/srv/archive", &edited, true, TemplateSwitch::keep},
        {"corvane", "/srv/archive", &edited, false, TemplateSwitch::keep},
        {"custom", "/srv/archive", &pristine, true, TemplateSwitch::replace},
        {"custom", "/srv/archive", &renamed, true, TemplateSwitch::replace},
        {"corvane", "/srv/other", &pristine, true, TemplateSwitch::replace},
        {"custom", "/srv/archive", &edited, true, TemplateSwitch::ask},
        {"custom", "/srv/archive", &with_example, true, TemplateSwitch::ask},
        {"corvane", "/srv/other", &other_folders, true, TemplateSwitch::ask},
        {"custom", "/srv/archive", &pristine, false, TemplateSwitch::ask},
    };
    for (const Case& c : cases) {
        // The first two arguments are the newly chosen type and root; the next two are the
        // selection the pages were built from and are compared against.
        EXPECT_EQ(template_switch(c.type, c.root, "corvane", "/srv/archive", *c.pages, c.gathered), c.expected)
            << c.type << " " << c.root;
    }
}

TEST(TemplateSwitch, AnOpenedProfileWithAnUnusualIncomingFolderIsNeverReplacedSilently) {
    // Its root field shows "" (no scanned folder); a root typed there must not wipe its folders.
    ProcessingProfileDraft opened = with_incoming("/data/inbox");
    opened.profile_type = "corvane";
    EXPECT_EQ(archive_root_of(opened), "");
    // The type is the same on both sides, so the root going from "" to "/srv/archive" is what
    // makes this a switch. The folders differ from a template built on an empty root, hence the
    // question.
    EXPECT_EQ(template_switch("corvane", "/srv/archive", "corvane", "", opened, true), TemplateSwitch::ask);
}

// The typed name is trimmed first. If it is then blank or equals one of the preset names, the new
// template's name takes over; otherwise the trimmed text stays.
TEST(TemplateSwitch, KeepsATypedNameUnlessItIsATemplateName) {
    EXPECT_EQ(switched_name("  Smith Files ", "Standard Invoice Archive"), "Smith Files");
    EXPECT_EQ(switched_name("", "Standard Invoice Archive"), "Standard Invoice Archive");
    EXPECT_EQ(switched_name("   ", "Document Archive"), "Document Archive");
    // Looping over the shared list means a preset added there is covered without touching this
    // test.
    for (std::string_view preset : DEFAULT_PROFILE_NAMES) {
        EXPECT_EQ(switched_name(preset, "New Custom Processing Profile"), "New Custom Processing Profile");
    }
}

// Outer blanks are trimmed, letters are lowered, including non-ASCII ones such as Ä, and each
// inner space becomes one underscore. Runs are not collapsed, so two spaces give "a__b"; hyphens
// and tabs stay as they are.
TEST(Keys, OnlyBlanksBecomeUnderscores) {
    EXPECT_EQ(normalise_key("  Job Card "), "job_card");
    EXPECT_EQ(normalise_key("Job-Card"), "job-card");
    EXPECT_EQ(normalise_key("Job\tCard"), "job\tcard");
    EXPECT_EQ(normalise_key("a  b"), "a__b");
    EXPECT_EQ(normalise_key("Ärger Nr"), "ärger_nr");
    EXPECT_EQ(normalise_key(" "), "");
}

// The suffix counts up from 2 until the key is free, so gaps are filled. An existing suffix is not
// parsed: copying "invoice_2" appends to the whole key and gives "invoice_2_2", not "invoice_4".
TEST(Keys, CopiesTakeTheFirstFreeSuffix) {
    EXPECT_EQ(copy_key("invoice", {"invoice"}), "invoice_2");
    EXPECT_EQ(copy_key("invoice", {"invoice", "invoice_2"}), "invoice_3");
    EXPECT_EQ(copy_key("invoice_2", {"invoice", "invoice_2", "invoice_3"}), "invoice_2_2");
    EXPECT_EQ(copy_key("invoice", {"invoice", "invoice_3"}), "invoice_2");
    EXPECT_EQ(copy_label("Invoice"), "Invoice Copy");
    EXPECT_EQ(copy_label(copy_label("Invoice")), "Invoice Copy Copy");
}

TEST(Keys, ANewFieldNeverRepeatsAKey) {
    EXPECT_EQ(new_field_number({}), 1);
    EXPECT_EQ(new_field_number({"customer_name", "job_number"}), 1);
    EXPECT_EQ(new_field_number({"field_1", "field_2"}), 3);
    // Three fields, field_2 removed earlier: count + 1 would repeat field_3.
    EXPECT_EQ(new_field_number({"field_1", "field_3", "invoice_date"}), 2);
}

// Each operation returns the row to select afterwards, or -1 when it left the list alone. A
// duplicate goes directly below its source, a removal selects the row that moved up or else the
// new last one, and a move follows the rule. The only remaining rule cannot be removed.
TEST(RuleList, DuplicateRemoveAndMoveGiveTheRowToSelect) {
    using Rules = std::vector<DocumentTypeRule>;
    const auto rules_of = [](std::initializer_list<const char*> keys) {
        Rules rules;
        // The values are matched by position. Every rule gets sort order 9, so the 1 and 2
        // expected from renumbered below can come only from the row positions.
        for (const char* key : keys) rules.push_back({key, std::string(key) + " label", false, true, "starts_set", 9, {}});
        return rules;
    };
    struct Case {
        const char* what;
        std::function<int(Rules&)> operation;
        Rules before;
        std::vector<std::string> after;
        int selected;
    };
    const Case cases[] = {
        {"duplicate", [](Rules& r) { return duplicate_rule(r, 0); }, rules_of({"invoice", "job"}), {"invoice", "invoice_2", "job"}, 1},
        {"duplicate a copy", [](Rules& r) { return duplicate_rule(r, 1); }, rules_of({"invoice", "invoice_2", "invoice_3"}),
         {"invoice", "invoice_2", "invoice_2_2", "invoice_3"}, 2},
        {"duplicate no row", [](Rules& r) { return duplicate_rule(r, -1); }, rules_of({"invoice"}), {"invoice"}, -1},
        {"duplicate past the end", [](Rules& r) { return duplicate_rule(r, 1); }, rules_of({"invoice"}), {"invoice"}, -1},
        {"remove the middle", [](Rules& r) { return remove_rule(r, 1); }, rules_of({"a", "b", "c"}), {"a", "c"}, 1},
        {"remove the last row", [](Rules& r) { return remove_rule(r, 2); }, rules_of({"a", "b", "c"}), {"a", "b"}, 1},
        {"remove the only rule", [](Rules& r) { return remove_rule(r, 0); }, rules_of({"a"}), {"a"}, -1},
        {"remove no row", [](Rules& r) { return remove_rule(r, -1); }, rules_of({"a", "b"}), {"a", "b"}, -1},
        {"move down", [](Rules& r) { return move_rule(r, 0, 1); }, rules_of({"a", "b", "c"}), {"b", "a", "c"}, 1},
        {"move up", [](Rules& r) { return move_rule(r, 2, -1); }, rules_of({"a", "b", "c"}), {"a", "c", "b"}, 1},
        {"move the first up", [](Rules& r) { return move_rule(r, 0, -1); }, rules_of({"a", "b"}), {"a", "b"}, -1},
        {"move the last down", [](Rules& r) { return move_rule(r, 1, 1); }, rules_of({"a", "b"}), {"a", "b"}, -1},
        {"move no row", [](Rules& r) { return move_rule(r, -1, 1); }, rules_of({"a", "b"}), {"a", "b"}, -1},
    };
    for (const Case& c : cases) {
        // The table is const and the operations modify their argument, so each case works on its
        // own copy.
        Rules rules = c.before;
        EXPECT_EQ(c.operation(rules), c.selected) << c.what;
        EXPECT_EQ(rule_keys(rules), c.after) << c.what;
    }

    Rules copied = rules_of({"invoice"});
    duplicate_rule(copied, 0);
    EXPECT_EQ(copied[1].label, "invoice label Copy");
    EXPECT_EQ(copied[1].set_role, "starts_set");
    const Rules numbered = renumbered(copied);
    EXPECT_EQ(numbered[0].sort_order, 1);
    EXPECT_EQ(numbered[1].sort_order, 2);
    EXPECT_TRUE(key_in_use(copied, "invoice_2"));
    // The extra argument names a row to leave out of the search. Without it, a rule checked
    // against the list would collide with its own key.
    EXPECT_FALSE(key_in_use(copied, "invoice_2", 1));
    EXPECT_FALSE(key_in_use(copied, "job"));
}

// Same first-free search as for rule keys, but with a space before the number.
TEST(Examples, ASecondFileOfTheSameNameGetsTheFirstFreeNumber) {
    EXPECT_EQ(example_name("invoice", {}), "invoice");
    EXPECT_EQ(example_name("invoice", {"invoice"}), "invoice 2");
    EXPECT_EQ(example_name("invoice", {"invoice", "invoice 2"}), "invoice 3");
    EXPECT_EQ(example_name("invoice", {"invoice", "invoice 3"}), "invoice 2");
}

TEST(ProfileList, TypeAndStatusTexts) {
    EXPECT_EQ(profile_type_text("corvane"), "Bundle and Set");
    EXPECT_EQ(profile_type_text("standard_invoice"), "Standard Invoice");
    EXPECT_EQ(profile_type_text("custom"), "Custom");
    EXPECT_EQ(profile_status_text("draft"), "Draft");
    EXPECT_EQ(profile_status_text("retired"), "Retired");
    // The first letter is raised and the others lowered, whatever the stored case.
    EXPECT_EQ(profile_status_text("sHADOW"), "Shadow");
}

// Each step multiplies the current zoom and clamps it to 0.5 through 4.0; exactly 1.0 reads "Fit".
// Going out, 0.8, 0.64 and 0.512 are followed by 0.4096, which is held at 50%. Going in, about
// 3.81 times 1.25 exceeds 4 and is held at 400%.
TEST(Zoom, StepsLabelsAndLimits) {
    double zoom = 1.0;
    EXPECT_EQ(zoom_label(zoom), "Fit");
    const char* out_labels[] = {"80%", "64%", "51%", "50%", "50%"};
    for (const char* label : out_labels) {
        zoom = zoomed(zoom, 0.8);
        EXPECT_EQ(zoom_label(zoom), label);
    }
    zoom = 1.0;
    const char* in_labels[] = {"125%", "156%", "195%", "244%", "305%", "381%", "400%", "400%"};
    for (const char* label : in_labels) {
        zoom = zoomed(zoom, 1.25);
        EXPECT_EQ(zoom_label(zoom), label);
    }
    // Half to even, as the displayed percentages everywhere: 12.5 shows as 12.
    EXPECT_EQ(zoom_label(0.125), "12%");
    // 13.5 goes up to the even 14. Together with the case above, this rules out both plain
    // truncation and always rounding halves up.
    EXPECT_EQ(zoom_label(0.135), "14%");
}

// ---- Zone geometry --------------------------------------------------------------------

constexpr CanvasSize CANVAS{400, 500};

// A zone reacts up to 4 pixels outside its edges, inclusive: the first starts at x 100, so 96 hits
// and 95 misses. Where zones overlap, the higher index wins, as at (154, 144), which lies within
// the slack of both. No hit gives -1.
TEST(ZoneGeometry, HitsWithSlackAndPrefersTheZoneDrawnLast) {
    const std::vector<PixelRect> zones = {{100, 100, 50, 40}, {130, 120, 60, 60}};
    struct Case {
        PixelPoint press;
        int hit;
    };
    const Case cases[] = {
        {{96, 100}, 0},   {{95, 100}, -1},  {{154, 144}, 1},  {{110, 110}, 0},
        {{140, 130}, 1},  {{194, 184}, 1},  {{195, 184}, -1}, {{10, 10}, -1},
        {{125, 96}, 0},   {{125, 95}, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(hit_zone(zones, c.press), c.hit) << c.press.x << "," << c.press.y;
}

// The handle reaches 10 pixels either way from the bottom right corner, inclusive. For the corner
// (150, 140) that is x 140 to 160 and y 130 to 150, and both coordinates must fall inside.
TEST(ZoneGeometry, TheBottomRightSquareResizesAndTheRestMoves) {
    const PixelRect zone{100, 100, 50, 40};
    EXPECT_EQ(edit_mode(zone, {150, 140}), ZoneEdit::resize);
    EXPECT_EQ(edit_mode(zone, {140, 130}), ZoneEdit::resize);
    EXPECT_EQ(edit_mode(zone, {160, 150}), ZoneEdit::resize);
    EXPECT_EQ(edit_mode(zone, {139, 130}), ZoneEdit::move);
    EXPECT_EQ(edit_mode(zone, {140, 129}), ZoneEdit::move);
    EXPECT_EQ(edit_mode(zone, {110, 110}), ZoneEdit::move);
}

// The position is clamped, never the size: the largest x is 400 - 50 = 350 and the largest y is
// 500 - 40 = 460. Each axis is limited separately, so a blocked one does not stop the other.
TEST(ZoneGeometry, AMoveNeverLeavesTheCanvasAndKeepsTheSize) {
    const PixelRect zone{300, 100, 50, 40};
    EXPECT_EQ(moved_rect(zone, 200, 0, CANVAS), (PixelRect{350, 100, 50, 40}));
    EXPECT_EQ(moved_rect(zone, -400, -300, CANVAS), (PixelRect{0, 0, 50, 40}));
    EXPECT_EQ(moved_rect(zone, 10, 1000, CANVAS), (PixelRect{310, 460, 50, 40}));
    EXPECT_EQ(moved_rect(zone, 0, 0, CANVAS), zone);
}

// The top left corner is fixed, so the room left is 400 - 100 = 300 wide and 500 - 100 = 400 high.
TEST(ZoneGeometry, AResizeKeepsTheCornerAndStopsAtSixPixelsAndTheEdge) {
    const PixelRect zone{100, 100, 50, 40};
    EXPECT_EQ(resized_rect(zone, -100, -100, CANVAS), (PixelRect{100, 100, 6, 6}));
    EXPECT_EQ(resized_rect(zone, 1000, 1000, CANVAS), (PixelRect{100, 100, 300, 400}));
    EXPECT_EQ(resized_rect(zone, 10, -5, CANVAS), (PixelRect{100, 100, 60, 35}));
}

TEST(ZoneGeometry, ADragDrawsOnlyFromSixBySixPixels) {
    EXPECT_EQ(drawn_zone({10, 10}, {15, 50}, CANVAS), std::nullopt);  // 5 x 40
    EXPECT_EQ(drawn_zone({10, 10}, {50, 15}, CANVAS), std::nullopt);
    // Six pixels on both sides is just enough. Percentages are taken per axis: 10 and 6 of 400
    // give 2.5 and 1.5, 10 and 6 of 500 give 2.0 and 1.2.
    EXPECT_EQ(drawn_zone({10, 10}, {16, 16}, CANVAS), (PercentRect{2.5, 2.0, 1.5, 1.2}));
    // Dragged up and to the left: normalised.
    EXPECT_EQ(drawn_zone({200, 250}, {100, 150}, CANVAS), (PercentRect{25.0, 30.0, 25.0, 20.0}));
}

// The origin is clamped to 0 through 100 first, then each side is raised to at least 0.1 and cut
// to the room left. That room wins over the minimum: at y 100 the height becomes 0.0.
TEST(ZoneGeometry, StoredZonesStayOnThePage) {
    EXPECT_EQ(stored_zone({-3.0, 105.0, 10.0, 10.0}), (PercentRect{0.0, 100.0, 10.0, 0.0}));
    EXPECT_EQ(stored_zone({95.0, 10.0, 20.0, 0.01}), (PercentRect{95.0, 10.0, 5.0, 0.1}));
    EXPECT_EQ(stored_zone({10.0, 10.0, 0.0, 30.0}), (PercentRect{10.0, 10.0, 0.1, 30.0}));
}

// The two conversions are inverses on these values, with x and width scaled by 400 and y and
// height by 500. A clamped point may lie on the far edge itself, so y 600 becomes 500, not 499.
TEST(ZoneGeometry, PixelsAndPercentFollowTheCanvas) {
    EXPECT_EQ(pixel_rect({25.0, 10.0, 50.0, 20.0}, CANVAS), (PixelRect{100, 50, 200, 100}));
    EXPECT_EQ(percent_rect({100, 50, 200, 100}, CANVAS), (PercentRect{25.0, 10.0, 50.0, 20.0}));
    EXPECT_EQ(clamp_point({-5, 600}, CANVAS), (PixelPoint{0, 500}));
}

}  // namespace
}  // namespace ravlo::gui
