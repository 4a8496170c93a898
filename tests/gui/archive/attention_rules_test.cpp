/*
 * Checks the rules behind the filing pages as plain functions, without a page or a host. Readiness
 * is tested with a table of inputs, since it depends on the action, source, target, folder, file
 * name and search text together. The remaining tests feed JSON records to the functions that build
 * labels and messages, order the source list and pick out archive folders, with emphasis on
 * absent, null and empty values.
 */
#include "gui/archive/attention_rules.h"

#include <gtest/gtest.h>

namespace ravlo::gui {
namespace {

constexpr const char* READY = "Ready — Complete Filing will check and file this PDF.";
constexpr const char* NOT_READY = "Choose the source PDF and its filing destination.";

// Each row runs twice, for the Attention page and for Follow-up. The three expected values hold
// for both; only the hint to browse for a PDF differs.
TEST(FilingReadiness, ActionSourceTargetAndFolderSetTheButtonsAndPlan) {
    struct Case {
        const char* action;
        bool source;
        bool target;
        const char* folder;
        const char* filename;
        const char* search;
        // In each row at most one of these three is true: either filing can start, or one hint
        // names the next step, or neither applies.
        bool ready;
        bool search_next;
        bool folder_next;
    };
    // A path counts as absolute with a drive and separator, with two leading separators for a
    // network share, or with a leading "/". "C:Smith" and "\Smith" do not, as Windows resolves
    // them against a current directory or drive. Outer blanks are ignored, so "
    // /srv/archive/sorted/Smith  " passes while a file name of blanks counts as empty. Without a
    // target, a filled search box moves the hint from the folder to the search: folder "Smith"
    // with search "smith" gives search_next, not folder_next.
    const Case cases[] = {
        // supplementary without a target: only an absolute folder will do
        {"supplementary", true, false, "C:\\Archive\\Smith", "a.pdf", "", true, false, false},
        {"supplementary", true, false, "C:/Archive/Smith", "a.pdf", "", true, false, false},
        {"supplementary", true, false, "\\\\nas\\archive\\Smith", "a.pdf", "", true, false, false},
        {"supplementary", true, false, "//nas/archive/Smith", "a.pdf", "", true, false, false},
        {"supplementary", true, false, "/srv/archive/sorted/Smith", "a.pdf", "", true, false, false},
        {"supplementary", true, false, "  /srv/archive/sorted/Smith  ", "a.pdf", "", true, false, false},
        {"supplementary", true, false, "Smith_Documents", "a.pdf", "", false, false, true},
        {"supplementary", true, false, "C:Smith", "a.pdf", "", false, false, true},
        {"supplementary", true, false, "\\Smith", "a.pdf", "", false, false, true},
        {"supplementary", true, false, "", "a.pdf", "", false, false, true},
        {"supplementary", true, false, "C:\\Archive\\Smith", "", "", false, false, true},
        {"supplementary", true, false, "\\\\nas\\archive\\Smith", "  ", "", false, false, true},
        {"supplementary", true, false, "Smith", "a.pdf", "smith", false, true, false},
        // with a target a relative name is resolved beside the Set; both boxes must be filled
        {"supplementary", true, true, "Set_Documents", "a.pdf", "", true, false, false},
        {"supplementary", true, true, "Set_Documents", " \t", "", false, false, true},
        {"supplementary", true, true, "   ", "a.pdf", "", false, false, true},
        {"supplementary", true, true, "/srv/archive/x", "", "", false, false, true},
        // append needs the Set only
        {"append", true, true, "", "", "", true, false, false},
        {"append", true, false, "/srv/archive/x", "a.pdf", "", false, false, false},
        {"append", true, false, "", "", "job 12", false, true, false},
        // without a source nothing is the next step but choosing one
        {"supplementary", false, true, "/srv/archive/x", "a.pdf", "x", false, false, false},
        {"append", false, true, "", "", "", false, false, false},
    };
    for (const Case& c : cases) {
        // Names the failing row, which the line number of a shared assertion cannot do.
        SCOPED_TRACE(std::string(c.action) + " source=" + std::to_string(c.source) + " target=" +
                     std::to_string(c.target) + " folder='" + c.folder + "' filename='" + c.filename + "'");
        for (bool follow_up : {false, true}) {
            // Filled by position, with follow_up first and the action after the two flags, so the
            // order differs from the one in Case.
            const FilingReadiness r =
                filing_readiness({follow_up, c.source, c.target, c.action, c.folder, c.filename, c.search});
            EXPECT_EQ(r.ready, c.ready);
            EXPECT_EQ(r.search_next, c.search_next);
            EXPECT_EQ(r.folder_next, c.folder_next);
            // Only Follow-up has a PDF to browse for, and only while no source is chosen.
            EXPECT_EQ(r.browse_pdf_next, follow_up && !c.source);
            EXPECT_EQ(r.plan_text, c.ready ? READY : NOT_READY);
        }
    }
}

TEST(AttentionTexts, FallbacksForAbsentNullAndEmptyValues) {
    EXPECT_EQ(target_label_text({{"customer", "Smith Ltd"}, {"job_number", "J12"}, {"invoice_number", "INV-7"}}),
              "Selected: Smith Ltd  |  Job J12  |  Invoice INV-7");
    // Null, empty and missing all get the fallback: the customer is null, the job number is "" and
    // the invoice number is absent.
    EXPECT_EQ(target_label_text({{"customer", nullptr}, {"job_number", ""}}),
              "Selected: Archived Set  |  Job -  |  Invoice -");
    EXPECT_EQ(target_label_text(Json::object()), "Selected: Archived Set  |  Job -  |  Invoice -");

    struct Case {
        Json target;
        const char* folder;
    };
    // Only the last extension is cut: "scan.2026.01.pdf" becomes "scan.2026.01_Documents", and
    // "README" has nothing to cut. Without a usable file name the fallback is the same "Archived
    // Set" as in the label.
    const Case folders[] = {
        {{{"filename", "Job12_Invoice7.pdf"}}, "Job12_Invoice7_Documents"},
        {{{"filename", "scan.2026.01.pdf"}}, "scan.2026.01_Documents"},
        {{{"filename", "README"}}, "README_Documents"},
        {{{"filename", ""}}, "Archived Set_Documents"},
        {{{"filename", nullptr}}, "Archived Set_Documents"},
        {Json::object(), "Archived Set_Documents"},
    };
    for (const Case& c : folders) EXPECT_EQ(folder_suggestion(c.target), c.folder) << c.target.dump();

    EXPECT_EQ(target_date_text({{"month", "03"}, {"year", "2026"}}), "03 2026");
    // The year may be text or a number. An empty month leaves no blank in front, so the result is
    // "2026" and not " 2026".
    EXPECT_EQ(target_date_text({{"month", ""}, {"year", 2026}}), "2026");
    EXPECT_EQ(target_date_text({{"month", nullptr}}), "");
}

TEST(AttentionTexts, FilingAndAlreadyFiledReplies) {
    // The archived Set is mentioned only when it was moved. The recovery line then follows after
    // one line break instead of two.
    EXPECT_EQ(filing_success_text({{"destination_path", "/a/Set.pdf"}, {"move_archived_set", false}, {"recovery_folder", "/r/1"}}),
              "Filed successfully.\n\nDestination: /a/Set.pdf\n\nRecovery: /r/1");
    EXPECT_EQ(filing_success_text({{"destination_path", "/a/D/x.pdf"},
                                   {"move_archived_set", true},
                                   {"archived_set_destination", "/a/D/Set.pdf"},
                                   {"recovery_folder", "/r/2"}}),
              "Filed successfully.\n\nDestination: /a/D/x.pdf\n\nArchived Set: /a/D/Set.pdf\nRecovery: /r/2");
    EXPECT_EQ(already_filed_text({{"destination_path", "/a/x.pdf"}, {"original_file_removed", true}}),
              "This exact PDF has already been filed and will not be added again.\n\nDestination: /a/x.pdf");
    // The removal error is added only if the original is still there; with original_file_removed
    // true, as above, the text ends at the destination.
    EXPECT_EQ(already_filed_text(
                  {{"destination_path", "/a/x.pdf"}, {"original_file_removed", false}, {"original_removal_error", "Busy"}}),
              "This exact PDF has already been filed and will not be added again.\n\nDestination: /a/x.pdf"
              "\n\nThe original could not be removed:\nBusy");
}

TEST(AttentionSources, ImportFirstThenReadyOnly) {
    const Json items = Json::array({{{"path", "/i/a.pdf"}, {"status", "Ready"}},
                                    {{"path", "/i/b.pdf"}, {"status", "Ready"}},
                                    {{"path", "/i/c.pdf"}, {"status", "Already filed"}}});
    // The same path as the second item, plus a sha256 the list's record lacks. That difference
    // shows which of the two records is used.
    const Json imported = {{"path", "/i/b.pdf"}, {"status", "Ready"}, {"sha256", "x"}};
    auto paths = [](const std::vector<Json>& shown) {
        std::vector<std::string> result;
        for (const Json& item : shown) result.push_back(item["path"]);
        return result;
    };
    // The import moves to the front and is not repeated at its old place, and c.pdf drops out
    // because it is not Ready.
    EXPECT_EQ(paths(shown_sources(items, imported, true)), (std::vector<std::string>{"/i/b.pdf", "/i/a.pdf"}));
    // The whole record is compared: the imported one, with its sha256, replaces the one from the
    // list.
    EXPECT_EQ(shown_sources(items, imported, true).front(), imported);
    // A null record means nothing was imported, so the list keeps its order.
    EXPECT_EQ(paths(shown_sources(items, Json(), true)), (std::vector<std::string>{"/i/a.pdf", "/i/b.pdf"}));
    // An imported record that is not Ready is filtered like any other.
    EXPECT_EQ(paths(shown_sources(items, {{"path", "/i/c.pdf"}, {"status", "Already filed"}}, true)),
              (std::vector<std::string>{"/i/a.pdf", "/i/b.pdf"}));
    // The Attention page shows the list as it came.
    EXPECT_EQ(paths(shown_sources(items, imported, false)),
              (std::vector<std::string>{"/i/a.pdf", "/i/b.pdf", "/i/c.pdf"}));
}

// Empty paths are skipped, as are entries such as installation_name that are not folders. A null
// reply gives an empty list instead of an error.
TEST(AttentionSources, ArchiveFoldersOfThePathsReply) {
    const auto folders = archive_folders({{"archive_root", "/srv/a"}, {"sorted_path", "/srv/a/sorted"},
                                          {"scanned_path", ""}, {"installation_name", "x"}});
    EXPECT_EQ(folders, (std::vector<std::filesystem::path>{"/srv/a", "/srv/a/sorted"}));
    EXPECT_TRUE(archive_folders(Json()).empty());
}

}  // namespace
}  // namespace ravlo::gui
