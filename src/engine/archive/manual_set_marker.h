#pragma once
// The manual-set marker: a small JSON file beside a Set PDF in the Waiting folder
// saying that a person confirmed the PDF as exactly one Set. Only its existence
// matters to processing; its content is for people and the audit.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlo {

inline constexpr const char* MANUAL_SET_MARKER_SUFFIX = ".ravlo-manual-set.json";

// The marker path of a Set PDF: "." + the PDF's file name + ".ravlo-manual-set.json",
// in the same folder. Nothing is read or written.
std::filesystem::path manual_set_marker(const std::filesystem::path& pdf_path);

// What a marker records about the Set it stands beside.
struct ManualSetMarkerContent {
    std::string operation_id;
    std::string original_bundle;
    int set_number = 0;
    int original_start_page = 0;
    int original_end_page = 0;
    std::vector<int> original_pages;
    bool operator==(const ManualSetMarkerContent&) const = default;
};

// The marker's text: JSON indented by 2, ASCII only, keys operation_id,
// original_bundle, set_number, original_start_page, original_end_page,
// original_pages, manually_confirmed (always true), in that order.
std::string manual_set_marker_text(const ManualSetMarkerContent& content);

}  // namespace ravlo
