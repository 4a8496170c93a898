/*
 * Builds the marker path for a PDF and the JSON text that goes into it, without touching the disk.
 */
#include "engine/archive/manual_set_marker.h"

#include "support/json_text.h"

namespace ravlo {

std::filesystem::path manual_set_marker(const std::filesystem::path& pdf_path) {
    // For /w/a.pdf the result is /w/.a.pdf.ravlo-manual-set.json: the PDF's own extension stays in
    // the name.
    std::string name(1, '.');
    name.append(pdf_path.filename().string());
    name.append(MANUAL_SET_MARKER_SUFFIX);
    return pdf_path.parent_path() / name;
}

std::string manual_set_marker_text(const ManualSetMarkerContent& content) {
    // ordered_json keeps insertion order, so reordering these assignments changes the text.
    nlohmann::ordered_json record;
    record["operation_id"] = content.operation_id;
    record["original_bundle"] = content.original_bundle;
    record["set_number"] = content.set_number;
    record["original_start_page"] = content.original_start_page;
    record["original_end_page"] = content.original_end_page;
    record["original_pages"] = content.original_pages;
    record["manually_confirmed"] = true;
    return json_text(record, JsonStyle::Indented);
}

}  // namespace ravlo
