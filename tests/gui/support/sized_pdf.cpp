/*
 * Builds a small PDF as text: numbered objects first, then the table of their byte offsets, which
 * can be written only once each object's position is known. make_sized_pdf puts those bytes in a
 * file.
 */
#include "gui/support/sized_pdf.h"

#include <fmt/format.h>
#include <fstream>

namespace ravlo::test {

std::string sized_pdf_bytes(const std::vector<std::pair<double, double>>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    // Objects 1 and 2 are the catalogue and the page list. Page i gets number 3 + 2i and its
    // content the next one, so the second page is object 5 with content 6; the pushes below must
    // keep this order.
    const std::size_t first_page = 3;
    for (std::size_t i = 0; i < pages.size(); ++i)
        kids += fmt::format("{} 0 R ", first_page + 2 * i);
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto [w, h] = pages[i];
        // The 4-point line is centred 2 points inside the edge, so the frame reaches the page
        // border.
        const std::string content = fmt::format("0 0 0 RG 4 w 2 2 {} {} re S", w - 4, h - 4);
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R >>", w, h,
                                      first_page + 2 * i + 1));
        // The extra 1 counts the newline after the content.
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size() + 1, content));
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // The format wants entries of exactly 20 bytes, hence the ten padded digits and the space
    // before the newline.
    for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return out;
}

std::filesystem::path make_sized_pdf(const std::filesystem::path& path,
                                     const std::vector<std::pair<double, double>>& pages) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << sized_pdf_bytes(pages);
    return path;
}

}  // namespace ravlo::test
