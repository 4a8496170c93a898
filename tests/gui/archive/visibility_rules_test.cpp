// The Waiting, Archive and Quarantine pages' rules and texts.
#include "gui/archive/operations_rules.h"
#include "gui/archive/visibility_rules.h"

#include <gtest/gtest.h>

#include "fixtures/guards.h"

namespace ravlo::gui {
namespace {

// Both functions accept exactly the text "Ready". A different case, another status or a record
// without one is counted as waiting but may not be quarantined.
TEST(WaitingRules, OnlyReadyBundlesMayBeQuarantinedAndTheSummaryCountsThem) {
    // Six records, of which the first and fourth are Ready: hence "Waiting: 6   Ready: 2" and the
    // two true values below.
    const Json items = Json::array({Json{{"status", "Ready"}}, Json{{"status", "Still being scanned"}},
                                    Json{{"status", "Error"}}, Json{{"status", "Ready"}}, Json{{"status", "ready"}},
                                    Json::object()});
    EXPECT_EQ(waiting_summary(items), "Waiting: 6   Ready: 2   Held: 0   Processing: 0");
    EXPECT_EQ(waiting_summary(Json::array()), "Waiting: 0   Ready: 0   Held: 0   Processing: 0");
    // A null reply reads like an empty list instead of failing.
    EXPECT_EQ(waiting_summary(Json()), "Waiting: 0   Ready: 0   Held: 0   Processing: 0");
    std::vector<bool> allowed;
    for (const Json& item : items) allowed.push_back(can_quarantine(item));
    EXPECT_EQ(allowed, (std::vector<bool>{true, false, false, true, false, false}));
}

// Both texts are built from the same plan. The host's conflict and summary sentences are put in
// unchanged, and the done text names the destination, "B (2).pdf", not the source.
TEST(WaitingRules, PlanQuestionAndDoneText) {
    const Json plan{{"source_path", "/scanned/B.pdf"}, {"destination_path", "/quarantine/B (2).pdf"},
                    {"reason", "Torn page"}, {"conflict", "B.pdf exists; Ravlo will use B (2).pdf."},
                    {"summary", "Copy and verify the Bundle in Quarantine, then remove it from Waiting."}};
    EXPECT_EQ(quarantine_plan_question(plan),
              "Source:\n/scanned/B.pdf\n\nQuarantine destination:\n/quarantine/B (2).pdf\n\nReason: Torn page\n"
              "Conflict: B.pdf exists; Ravlo will use B (2).pdf.\n\nCopy and verify the Bundle in Quarantine, then "
              "remove it from Waiting.\n\nContinue?");
    EXPECT_EQ(quarantine_done_text(plan), "The Bundle is protected in Quarantine.\n\n/quarantine/B (2).pdf");
}

// The result is the index of the first name that starts with the letter once both are folded, so
// the order of the list decides between several matches.
TEST(ArchiveRules, LetterJumpComparesFullCaseFolding) {
    const std::vector<std::string> names = {"acme", "Beta", "ßigma", "Ärzte", "Zeta"};
    EXPECT_EQ(letter_jump_index(names, "A"), 0u);  // a small a is found by "A"
    EXPECT_EQ(letter_jump_index(names, "B"), 1u);
    EXPECT_EQ(letter_jump_index(names, "S"), 2u);  // "ß" folds to "ss"
    EXPECT_EQ(letter_jump_index(names, "Z"), 4u);
    // No match has to differ from index 0, which is a real answer here ("acme").
    EXPECT_EQ(letter_jump_index(names, "Q"), std::nullopt);
    EXPECT_EQ(letter_jump_index({}, "A"), std::nullopt);
}

// The texts around searching and opening folders, each also tried with missing or empty values,
// which must give a readable line and not an error.
TEST(ArchiveRules, StatusTexts) {
    // Times are shown in local time, so the zone is fixed to keep 10:20 on every machine.
    test::TimeZoneGuard tz("UTC");
    // Only the number of items matters to the status, so empty objects will do.
    const auto items = [](std::size_t n) { return Json(std::vector<Json>(n, Json::object())); };
    // The time has half a second and an offset; both must be read, though the display stops at the
    // minute.
    const Json built{{"completed_at", "2026-05-01T10:20:30.5+00:00"}, {"item_count", 1234}, {"error", ""}};
    // 500 rows are taken to mean that the list was cut, so the text says "first". With 499 the
    // list is complete.
    EXPECT_EQ(search_status(Json{{"items", items(500)}, {"index", built}}),
              "Showing first 500 results   |   Indexed: 1234 PDFs   |   Updated: 01/05/2026 10:20");
    EXPECT_EQ(search_status(Json{{"items", items(499)}, {"index", built}}),
              "Showing 499 results   |   Indexed: 1234 PDFs   |   Updated: 01/05/2026 10:20");
    // An index never built: null time and count.
    EXPECT_EQ(search_status(Json{{"items", items(0)}, {"index", Json{{"completed_at", nullptr}, {"item_count", nullptr}}}}),
              "Showing 0 results   |   Indexed: 0 PDFs   |   Updated: —");
    // Missing keys give the same line as an index that holds nulls.
    EXPECT_EQ(search_status(Json::object()), "Showing 0 results   |   Indexed: 0 PDFs   |   Updated: —");

    EXPECT_EQ(root_status(12), "Customer folders: 12 | No recursive scan performed");
    EXPECT_EQ(opening_message(Json{{"name", "Acme Ltd"}}), "Opening Acme Ltd...");
    // An empty name falls back to the word "folder", as does a missing one below.
    EXPECT_EQ(opening_message(Json{{"name", ""}}), "Opening folder...");
    EXPECT_EQ(folder_status(Json{{"count", 3}}, Json{{"name", "2026"}}), "Showing 3 item(s) in 2026");
    EXPECT_EQ(folder_status(Json::object(), Json::object()), "Showing 0 item(s) in folder");
    EXPECT_EQ(index_refreshed_status(Json{{"item_count", 40}}), "Archive index refreshed: 40 PDFs");
    EXPECT_TRUE(is_blank_search(""));
    // The ideographic space counts as blank too, so a check for ASCII spaces alone would fail
    // here.
    EXPECT_TRUE(is_blank_search(" \t\u3000"));
    EXPECT_FALSE(is_blank_search(" a "));
}

// Two full records, one with a known origin and one without, run through the texts and the button
// rule.
TEST(QuarantineRules, TableTextsAndButtons) {
    const Json with_sidecar{{"path", "/q/B.pdf"},        {"original_path", "/scanned/B.pdf"},
                            {"original_area", "Waiting"}, {"reason", "Torn"},
                            {"username", "Archive Admin"}, {"workstation", "FRONT-DESK"},
                            {"recoverable", true}};
    const Json without{{"path", "/q/Old.pdf"},      {"original_path", "Not recorded"}, {"original_area", "Not recorded"},
                       {"reason", "Existing quarantine item"}, {"username", "Not recorded"},
                       {"workstation", "Not recorded"},        {"recoverable", false}};
    EXPECT_EQ(recoverable_text(with_sidecar), "Yes");
    EXPECT_EQ(recoverable_text(without), "Origin not recorded");
    // Hidden for an item from Waiting, but shown for one from Archive and for one whose area was
    // not recorded.
    EXPECT_FALSE(shows_restore_original(with_sidecar));
    EXPECT_TRUE(shows_restore_original(without));
    EXPECT_TRUE(shows_restore_original(Json{{"original_area", "Archive"}}));
    EXPECT_EQ(quarantine_details(with_sidecar),
              "Current location: /q/B.pdf\nOriginal location: /scanned/B.pdf\nReason: Torn\nRavlo user: Archive "
              "Admin\nWorkstation: FRONT-DESK");
    // 3072 bytes / 1024 = 3.0 KB.
    EXPECT_EQ(quarantine_summary(Json{{"count", 2}, {"total_size_bytes", 3072}}), "Items: 2   Size: 3.0 KB");
    EXPECT_EQ(recovery_question(Json{{"source_path", "/q/B.pdf"}, {"destination_path", "/scanned/B.pdf"},
                                     {"conflict", "None"}, {"summary", "Return the PDF to Waiting."}}),
              "Quarantined PDF:\n/q/B.pdf\n\nDestination:\n/scanned/B.pdf\n\nConflict: None\n\nReturn the PDF to "
              "Waiting.\n\nContinue?");
}

// Covers a merge in its three states, undone, open and lost, and then the texts before and after
// an undo.
TEST(QuarantineRules, MergeRecoveryTexts) {
    // Paris is one hour ahead of UTC in winter, so 23:30 on 31 January becomes 00:30 on 1
    // February. A missing conversion would show in the day and the month as well as the hour.
    test::TimeZoneGuard tz("Europe/Paris");
    const Json undone{{"undo_completed", true}, {"recovery_available", true},
                      {"undo_completed_at", "2026-01-31T23:30:00+00:00"}, {"source_path", "/s/A"},
                      {"destination_path", "/s/B"}, {"file_count", 3}, {"conflict_count", 1},
                      {"recovery_folder", "/r/folder_merge_1"}};
    // Both flags are true here, and the finished undo wins: the record may not be undone twice
    // even though its recovery folder is still available.
    EXPECT_EQ(undo_status_text(undone), "Already undone");
    EXPECT_FALSE(can_start_undo(undone));
    EXPECT_EQ(merge_details(undone),
              "Original source folder:\n/s/A\n\nDestination kept by the merge:\n/s/B\n\nFiles handled: 3\n"
              "Conflicts resolved: 1\nRecovery folder: /r/folder_merge_1\nStatus: Already undone: 01/02/2026 00:30:00");
    // Holds only the two flags, so merge_details also has to manage without paths and counts; just
    // its status line is checked.
    const Json open{{"undo_completed", false}, {"recovery_available", true}};
    EXPECT_EQ(undo_status_text(open), "Recovery available");
    EXPECT_TRUE(can_start_undo(open));
    EXPECT_NE(merge_details(open).find("Status: A safety check is required before Undo."), std::string::npos);
    const Json lost{{"undo_completed", false}, {"recovery_available", false}};
    EXPECT_EQ(undo_status_text(lost), "Recovery unavailable");
    EXPECT_FALSE(can_start_undo(lost));

    EXPECT_EQ(undo_blocked_text(Json{{"blockers", {"A merged file changed after the merge: /s/B/x.pdf",
                                                   "The original source folder now exists"}}}),
              "Ravlo will not undo this merge because later archive changes could be damaged.\n\n"
              "• A merged file changed after the merge: /s/B/x.pdf\n• The original source folder now exists");
    // Without any listed blocker, a general sentence takes the place of the bullets.
    EXPECT_EQ(undo_blocked_text(Json{{"blockers", Json::array()}}),
              "Ravlo will not undo this merge because later archive changes could be damaged.\n\n"
              "Recovery checks did not pass.");
    // The first count is read from file_count; the other two are the lengths of the lists, 2 and
    // 1. An empty object is enough for a replaced file, as its content is not used.
    EXPECT_EQ(undo_question(Json{{"source_path", "/s/A"}, {"destination_path", "/s/B"}, {"file_count", 3},
                                 {"created_paths", {"/s/B/1.pdf", "/s/B/2.pdf"}},
                                 {"replaced_paths", Json::array({Json::object()})}}),
              "Restore original source folder:\n/s/A\n\nSafely reverse changes in destination:\n/s/B\n\n"
              "Files in original source: 3\nCreated destination files to remove: 2\nReplaced destination files to "
              "restore: 1\nAI calls: 0\n\nThe recovery copy will be retained. Continue?");
    EXPECT_EQ(undo_done_text(Json{{"source_path", "/s/A"}}),
              "The original source folder was restored.\n\n/s/A\n\nThe recovery record has been retained and the "
              "action was audited.");
}

}  // namespace
}  // namespace ravlo::gui
