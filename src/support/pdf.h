#pragma once
// The MuPDF wrapper of the engine. Each call makes its own MuPDF context, so the
// functions are safe from any thread; MuPDF errors become PdfError (an InputError:
// an unreadable, encrypted or damaged PDF is refused input). Pages are numbered from 1.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/errors.h"

namespace ravlo {

class PdfError : public InputError {
public:
    using InputError::InputError;
};

// Number of pages of a PDF file (or of PDF bytes in memory).
int pdf_page_count(const std::filesystem::path& path);
int pdf_page_count_bytes(const std::string& bytes);

// A new document made of the given pages of one source (grafted, in the order given;
// pages may repeat or skip), saved with garbage collection and deflate. The same input
// gives the same bytes.
std::string pdf_extract_pages(const std::filesystem::path& source, const std::vector<int>& pages);

// The pages of `target` followed by every page of each of `additions`, as new bytes.
std::string pdf_append_documents(const std::filesystem::path& target,
                                 const std::vector<std::filesystem::path>& additions);

// Renders one page at `zoom` (1.0 = 72 dpi) in RGB without alpha.
std::string pdf_render_png(const std::filesystem::path& source, int page, double zoom);
std::string pdf_render_jpeg(const std::filesystem::path& source, int page, double zoom, int quality);

// Renders several pages on up to `threads` threads (0: one per core, at most eight), each
// thread with its own context and document, results in page order.
std::vector<std::string> pdf_render_pages_jpeg(const std::filesystem::path& source,
                                               const std::vector<int>& pages, double zoom,
                                               int quality, int threads = 0);
std::vector<std::string> pdf_render_pages_png(const std::filesystem::path& source,
                                              const std::vector<int>& pages, double zoom,
                                              int threads = 0);

// Whether MuPDF reads the file as it was written: its cross-reference data and trailer
// are valid, so MuPDF needs no repair to open it, find its page tree and load every page
// object with its contents and resources. A file still being written (cut before its
// cross-reference table, or in the middle of an incremental update) is not intact.
// `problem` tells why not ("" when intact). Password protection is no concern here: an
// intact encrypted file is intact (its pages are refused later, when they are read).
struct PdfIntegrity {
    bool intact = false;
    std::string problem;
};
PdfIntegrity pdf_integrity(const std::filesystem::path& path);

// Page size in points (width, height) of one page.
std::pair<double, double> pdf_page_size(const std::filesystem::path& source, int page);

}  // namespace ravlo
