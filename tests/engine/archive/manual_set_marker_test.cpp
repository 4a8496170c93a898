/*
 * Checks the dot-prefixed JSON marker kept beside a manually confirmed set PDF: the path derived
 * from the PDF's path, the exact text, and that the archive listing passes over it. The first two
 * tests compare values without touching the disk, while the last writes a PDF and its marker into
 * a temporary folder and lists that folder.
 */
#include "engine/archive/manual_set_marker.h"

#include <gtest/gtest.h>

#include "engine/archive/visibility.h"
#include "fixtures/temp_dir.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;

TEST(ManualSetMarker, NameBesideThePdf) {
    EXPECT_EQ(manual_set_marker("/archive/scanned/Bundle 1 - Set 2.pdf"),
              fs::path("/archive/scanned/.Bundle 1 - Set 2.pdf.ravlo-manual-set.json"));
    // A bare file name has no folder part, so the marker path stays relative. The upper-case
    // extension is kept as given.
    EXPECT_EQ(manual_set_marker("Set.PDF"), fs::path(".Set.PDF.ravlo-manual-set.json"));
}

TEST(ManualSetMarker, Text) {
    ManualSetMarkerContent content{"20260821-010203-ab12", "Scan Zoë.pdf", 2, 3, 5, {3, 4, 5}};
    EXPECT_EQ(manual_set_marker_text(content),
              "{\n  \"operation_id\": \"20260821-010203-ab12\",\n  \"original_bundle\": \"Scan Zo\\u00eb.pdf\",\n"
              "  \"set_number\": 2,\n  \"original_start_page\": 3,\n  \"original_end_page\": 5,\n"
              "  \"original_pages\": [\n    3,\n    4,\n    5\n  ],\n  \"manually_confirmed\": true\n}");
    // An empty page list is written as [] on one line, and the text ends at the closing brace
    // without a newline.
    EXPECT_EQ(manual_set_marker_text(ManualSetMarkerContent{"x", "b.pdf", 1, 1, 1, {}}),
              "{\n  \"operation_id\": \"x\",\n  \"original_bundle\": \"b.pdf\",\n  \"set_number\": 1,\n"
              "  \"original_start_page\": 1,\n  \"original_end_page\": 1,\n  \"original_pages\": [],\n"
              "  \"manually_confirmed\": true\n}");
}

TEST(ManualSetMarker, IsNeverTakenForABundle) {
    test::TempDir root;
    auto set = root.write("scanned/Set.pdf", "%PDF-1.4");
    root.write(manual_set_marker(fs::path("scanned") / "Set.pdf").string(),
               manual_set_marker_text(ManualSetMarkerContent{"op", "b.pdf", 1, 1, 2, {1, 2}}));
    auto waiting = list_waiting({{"scanned_path", (root.path() / "scanned").string()}});
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].path, set.string());
}

}  // namespace
}  // namespace ravlo
