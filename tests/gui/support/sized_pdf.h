#pragma once
// Small PDFs whose pages have chosen sizes (in points), written by hand with a correct
// cross-reference table, for the preview's size rules.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ravlo::test {

// One page per (width, height); every page draws a dark frame so a render is not blank.
std::string sized_pdf_bytes(const std::vector<std::pair<double, double>>& pages);
std::filesystem::path make_sized_pdf(const std::filesystem::path& path,
                                     const std::vector<std::pair<double, double>>& pages);

inline const std::pair<double, double> A4_POINTS{595, 842};
inline const std::pair<double, double> A0_POINTS{2384, 3370};

}  // namespace ravlo::test
