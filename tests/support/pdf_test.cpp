/*
 * Exercises counting, extracting, joining and rendering PDF pages on files made afresh in a
 * temporary folder. Numbered PDFs give each page a number that can be read back, so page order is
 * compared as a list of integers; scan PDFs carry images, so file sizes and renderings show which
 * images came along. Results are then examined from outside: images are decoded with MuPDF or
 * TurboJPEG, the page tree is read as raw text, and qpdf checks some files where it is installed.
 * Each test has its own folder, so none depends on another.
 */
#include <gtest/gtest.h>
#include <mupdf/fitz.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "support/pdf.h"
#include "support/process.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::make_numbered_pdf;
using test::page_numbers;
using test::page_numbers_bytes;
using test::slurp;
using test::TempDir;

// All zeros stands for data that could not be decoded, so the size checks in the tests fail on it
// without a separate flag.
struct Decoded {
    int width = 0;
    int height = 0;
    int components = 0;
};

// Fully decodes a PNG with MuPDF.
Decoded decode_png(const std::string& png) {
    Decoded out;
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_set_warning_callback(ctx, [](void*, const char*) {}, nullptr);
    fz_set_error_callback(ctx, [](void*, const char*) {}, nullptr);
    fz_buffer* buffer = nullptr;
    fz_image* image = nullptr;
    fz_pixmap* pixmap = nullptr;
    // fz_try is built on setjmp, so locals set inside it and used after an error must be marked
    // with fz_var, or their values may be lost and the drops below would miss them. They start as
    // null because MuPDF's drop functions accept null for objects that were not made.
    fz_var(buffer);
    fz_var(image);
    fz_var(pixmap);
    fz_try(ctx) {
        buffer = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(png.data()), png.size());
        image = fz_new_image_from_buffer(ctx, buffer);
        pixmap = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
        // fz_pixmap_components counts alpha along with the colours, so a result of 3 means RGB
        // without alpha.
        out = {fz_pixmap_width(ctx, pixmap), fz_pixmap_height(ctx, pixmap), fz_pixmap_components(ctx, pixmap)};
    }
    // Runs after success and after an error, before fz_catch. A return from inside fz_try would
    // skip it and leave MuPDF's error stack unbalanced.
    fz_always(ctx) {
        fz_drop_pixmap(ctx, pixmap);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx) { out = {}; }
    fz_drop_context(ctx);
    return out;
}

// Fully decodes a JPEG with TurboJPEG.
Decoded decode_jpeg(const std::string& jpeg) {
    Decoded out;
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    auto data = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(handle, data, jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        // The header is read first because its size decides the buffer, at three bytes per RGB
        // pixel: 404 x 600 needs 727,200 bytes.
        std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
        if (tjDecompress2(handle, data, jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB, 0) == 0)
            out = {width, height, 3};
    }
    tjDestroy(handle);
    return out;
}

// The object numbers listed in the single /Kids array of a document written by this module.
std::vector<std::string> kids_objects(const std::string& pdf) {
    std::vector<std::string> objects;
    // Searches the raw bytes, so it depends on the page tree being written uncompressed and with
    // no blank before the bracket. If it is not found, the empty list fails the caller's size
    // check.
    const auto start = pdf.find("/Kids[");
    if (start == std::string::npos) return objects;
    const auto end = pdf.find(']', start);
    std::string list = pdf.substr(start + 6, end - start - 6);
    std::size_t at = 0;
    // From "4 0 R 9 0 R" this takes "4 0 " and then "9 0 ". Leading blanks are cut so that equal
    // references compare equal wherever they stand in the list.
    while (at < list.size()) {
        const auto r = list.find('R', at);
        if (r == std::string::npos) break;
        std::string ref = list.substr(at, r - at);
        objects.push_back(ref.substr(ref.find_first_not_of(' ')));
        at = r + 1;
    }
    return objects;
}

const std::string PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// Fails when the call returns normally and when the message lacks the fragment. An exception of
// another type is not caught here and fails the test through GoogleTest.
void expect_pdf_error(const std::function<void()>& call, const std::string& fragment) {
    try {
        call();
        ADD_FAILURE() << "expected a PdfError containing \"" << fragment << "\"";
    } catch (const PdfError& e) {
        EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------------------

TEST(PdfMaker, PagesTellTheirNumbers) {
    TempDir dir;
    auto path = make_numbered_pdf(dir / "sub/bundle.pdf", 4, 7);
    EXPECT_EQ(page_numbers(path), (std::vector<int>{7, 8, 9, 10}));
    EXPECT_EQ(pdf_page_count(path), 4);
    // A numbered page is 200 points plus its number wide. Page 2 of a file that starts at 7
    // carries number 8, hence 208; the render tests rely on the same rule.
    auto size = pdf_page_size(path, 2);
    EXPECT_DOUBLE_EQ(size.first, 208.0);
    EXPECT_DOUBLE_EQ(size.second, 300.0);
    EXPECT_EQ(test::numbered_pdf_bytes(3), test::numbered_pdf_bytes(3));
    EXPECT_THROW(page_numbers(dir.write("x.pdf", "not a pdf")), std::runtime_error);
}

TEST(PdfPageCount, FileAndBytes) {
    TempDir dir;
    auto path = make_numbered_pdf(dir / "b.pdf", 9);
    EXPECT_EQ(pdf_page_count(path), 9);
    EXPECT_EQ(pdf_page_count_bytes(slurp(path)), 9);
    expect_pdf_error([] { pdf_page_count_bytes("garbage"); }, "Cannot read the PDF");
    // Empty bytes get the general message, while an empty file is reported as empty.
    expect_pdf_error([] { pdf_page_count_bytes(""); }, "Cannot read the PDF");
}

// ---------------------------------------------------------------------------------------

TEST(PdfExtract, KeepsTheGivenOrderWithRepeatsAndGaps) {
    TempDir dir;
    auto bundle = make_numbered_pdf(dir / "bundle.pdf", 10);
    struct Case {
        std::vector<int> pages;
    };
    const Case cases[] = {{{1, 2, 3}}, {{4, 5, 6, 7}}, {{8, 10}}, {{6, 7, 9}}, {{9, 2, 5}}, {{3, 3, 1}}, {{10}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pages));
        const std::string bytes = pdf_extract_pages(bundle, c.pages);
        // The bundle's numbering starts at 1, so page n carries number n and the list read back
        // must equal the list asked for.
        EXPECT_EQ(page_numbers_bytes(bytes), c.pages);
        EXPECT_EQ(pdf_page_count_bytes(bytes), static_cast<int>(c.pages.size()));
        // A repeated page is its own page object: readers refuse a page tree naming one twice.
        auto kids = kids_objects(bytes);
        EXPECT_EQ(kids.size(), c.pages.size());
        // std::unique drops only equal neighbours, so the references are sorted first; an
        // unchanged end then means that no object is listed twice.
        std::sort(kids.begin(), kids.end());
        EXPECT_EQ(std::unique(kids.begin(), kids.end()), kids.end());
    }
}

TEST(PdfExtract, SameInputGivesSameBytes) {
    TempDir dir;
    auto bundle = make_numbered_pdf(dir / "bundle.pdf", 6);
    auto copy = make_numbered_pdf(dir / "other/copy.pdf", 6);
    const std::string first = pdf_extract_pages(bundle, {2, 4, 5});
    EXPECT_EQ(pdf_extract_pages(bundle, {2, 4, 5}), first);
    EXPECT_EQ(pdf_extract_pages(copy, {2, 4, 5}), first);  // the source's name plays no part
    // Nothing time- or chance-dependent in the file: no /ID, no dates, no metadata.
    for (const char* marker : {"/ID", "CreationDate", "ModDate", "/Producer", "/Metadata"})
        EXPECT_EQ(first.find(marker), std::string::npos) << marker;
    // Streams are deflated.
    EXPECT_NE(first.find("/FlateDecode"), std::string::npos);
}

TEST(PdfExtract, CollectsGarbageOfUnusedPages) {
    TempDir dir;
    test::ScanPdfOptions options;
    options.pages = 6;
    options.width_px = 300;
    options.height_px = 420;
    auto scan = test::make_scan_pdf(dir / "scan.pdf", options);
    const std::string whole = slurp(scan);
    const std::string one = pdf_extract_pages(scan, {3});
    EXPECT_EQ(pdf_page_count_bytes(one), 1);
    // One of six images remains: well under half of the source.
    EXPECT_LT(one.size() * 3, whole.size());
    // The lower bound catches an extract that lost its image. With a source of size W the result
    // must lie between W/12 and W/3, and one page of six is about W/6.
    EXPECT_GT(one.size() * 12, whole.size());
}

// Images larger than the writer's buffer, and outputs larger than the size guessed from
// the source (repeated pages), come out whole: every page renders as its source page.
TEST(PdfExtract, LargeImagesAndRepeatsSurviveTheSave) {
    TempDir dir;
    test::ScanPdfOptions options;
    options.pages = 3;
    options.width_px = 900;
    options.height_px = 1270;
    options.quality = 92;
    auto scan = test::make_scan_pdf(dir / "scan.pdf", options);
    // The total averages over 128 KiB a page; the test stops here if the images ever become too
    // small to exercise the buffer.
    ASSERT_GT(fs::file_size(scan), 3u * 128 * 1024);  // each image well over 64 KiB
    std::vector<std::string> source_pages;
    // These are the reference pictures. Later renderings use the same zoom because the comparison
    // is byte for byte.
    for (int page = 1; page <= 3; ++page) source_pages.push_back(pdf_render_png(scan, page, 0.25));

    // Five pages come from a source of three, with page 3 used three times. Page i + 1 of the cut
    // must look like source page pages[i]: page 4 like source page 2.
    const std::vector<int> pages = {3, 1, 3, 2, 3};
    const fs::path cut = dir.write("cut.pdf", pdf_extract_pages(scan, pages));
    ASSERT_EQ(pdf_page_count(cut), 5);
    // Every image is there (a repeated page's image is written once).
    EXPECT_GT(fs::file_size(cut), fs::file_size(scan) * 9 / 10);
    for (std::size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(pdf_render_png(cut, static_cast<int>(i) + 1, 0.25), source_pages[static_cast<std::size_t>(pages[i] - 1)])
            << "page " << i + 1;

    const fs::path joined = dir.write("joined.pdf", pdf_append_documents(scan, {cut}));
    ASSERT_EQ(pdf_page_count(joined), 8);
    // The join holds the three source pages and then the five cut pages. Page 8 is therefore the
    // last cut page, which is source page 3, at index 2.
    EXPECT_EQ(pdf_render_png(joined, 2, 0.25), source_pages[1]);
    EXPECT_EQ(pdf_render_png(joined, 8, 0.25), source_pages[2]);
}

// `qpdf --check` of a file, when qpdf is installed: "" when it passes or is absent.
std::string qpdf_check_failure(const fs::path& path) {
    ProcessRequest request;
    request.argv = {"qpdf", "--check", path.string()};
    try {
        const ProcessResult result = run_process(request);
        // qpdf also exits with a nonzero status for mere warnings, so a file it can open but
        // complains about counts as failed.
        if (result.exit_code == 0) return "";
        return "qpdf --check " + path.filename().string() + " exited " + std::to_string(result.exit_code) + ": " +
               result.stdout_text + result.stderr_text;
    } catch (const ProcessStartError&) {
        return "";  // qpdf is not installed here
    }
}

// Pages that inherit one resources dictionary naming every page's image: a Set carries
// only its own pages' images (and the forms that draw them), and still renders each page
// exactly as the Bundle does.
TEST(PdfExtract, SetsOfSharedResourcesCarryOnlyTheirOwnPages) {
    TempDir dir;
    test::ScanPdfOptions options;
    options.pages = 12;
    options.width_px = 240;
    options.height_px = 340;
    options.shared_resources = true;
    const fs::path bundle = test::make_scan_pdf(dir / "shared.pdf", options);
    const auto bundle_size = fs::file_size(bundle);
    std::vector<std::string> rendered;
    for (int page = 1; page <= options.pages; ++page) rendered.push_back(pdf_render_png(bundle, page, 0.3));

    // The first four lists split the twelve pages without overlap; the last one takes pages out of
    // order and repeats one.
    const std::vector<std::vector<int>> sets = {{1, 2, 3}, {4, 5, 6, 7}, {8}, {9, 10, 11, 12}, {12, 3, 3}};
    for (std::size_t n = 0; n < sets.size(); ++n) {
        const auto& pages = sets[n];
        SCOPED_TRACE(::testing::PrintToString(pages));
        const fs::path set = dir.write("set" + std::to_string(n) + ".pdf", pdf_extract_pages(bundle, pages));
        // The pages' share of the Bundle, with room for the page objects themselves.
        const auto share = bundle_size * pages.size() / static_cast<std::size_t>(options.pages);
        // Three pages of twelve have a share of a quarter, so their file may reach half the Bundle
        // plus 4096 bytes. A Set that carried all twelve images would come to about the whole
        // Bundle and fail.
        EXPECT_LT(fs::file_size(set), share * 2 + 4096);
        ASSERT_EQ(pdf_page_count(set), static_cast<int>(pages.size()));
        for (std::size_t i = 0; i < pages.size(); ++i)
            EXPECT_EQ(pdf_render_png(set, static_cast<int>(i) + 1, 0.3),
                      rendered[static_cast<std::size_t>(pages[i] - 1)])
                << "page " << i + 1;
        EXPECT_EQ(qpdf_check_failure(set), "");
    }
    // Joining keeps to the pages too: two one-page Sets joined hold two images, not 24.
    const fs::path first = dir.write("first.pdf", pdf_extract_pages(bundle, {5}));
    const fs::path second = dir.write("second.pdf", pdf_extract_pages(bundle, {6}));
    const fs::path joined = dir.write("joined.pdf", pdf_append_documents(first, {second}));
    EXPECT_LT(fs::file_size(joined), bundle_size / 3);
    // The renderings are indexed from 0, so index 5 is Bundle page 6, the only page of the second
    // file.
    EXPECT_EQ(pdf_render_png(joined, 2, 0.3), rendered[5]);
    EXPECT_EQ(qpdf_check_failure(joined), "");
}

// Content whose names cannot be read for certain (here inline image data holding a
// bracket and a slash) keeps every resource of the page: never a missing image.
TEST(PdfExtract, PageWithInlineImageKeepsItsWholeResources) {
    TempDir dir;
    test::ScanPdfOptions options;
    options.pages = 6;
    options.width_px = 200;
    options.height_px = 280;
    options.shared_resources = true;
    options.inline_image_on_first_page = true;
    const fs::path bundle = test::make_scan_pdf(dir / "inline.pdf", options);
    const fs::path with_inline = dir.write("first.pdf", pdf_extract_pages(bundle, {1}));
    // Page 2 comes from the same Bundle and shows that the fallback is decided page by page and
    // does not spread to pages with readable content.
    const fs::path without = dir.write("second.pdf", pdf_extract_pages(bundle, {2}));
    EXPECT_EQ(pdf_render_png(with_inline, 1, 0.4), pdf_render_png(bundle, 1, 0.4));
    EXPECT_EQ(pdf_render_png(without, 1, 0.4), pdf_render_png(bundle, 2, 0.4));
    // Three quarters of the Bundle is reached only if most of the six images came along. One image
    // is about a sixth, so the other page must stay below a third.
    EXPECT_GT(fs::file_size(with_inline), fs::file_size(bundle) * 3 / 4);
    EXPECT_LT(fs::file_size(without), fs::file_size(bundle) / 3);
    EXPECT_EQ(qpdf_check_failure(with_inline), "");
}

TEST(PdfExtract, RefusesPagesOutsideTheDocument) {
    TempDir dir;
    auto bundle = make_numbered_pdf(dir / "bundle.pdf", 3);
    // Pages count from 1, so 0 is refused as well as 4 of 3. In the second list the valid page 1
    // does not save the call.
    for (const std::vector<int>& pages : {std::vector<int>{0}, std::vector<int>{1, 4}, std::vector<int>{-1}})
        expect_pdf_error([&] { pdf_extract_pages(bundle, pages); }, "outside the PDF");
    expect_pdf_error([&] { pdf_extract_pages(bundle, {}); }, "No pages");
}

// ---------------------------------------------------------------------------------------

TEST(PdfAppend, TargetPagesThenEachAdditionInOrder) {
    TempDir dir;
    // The numbering starts at 1, 10 and 20, so each number in a result tells which file the page
    // came from.
    auto set = make_numbered_pdf(dir / "set.pdf", 3, 1);
    auto a = make_numbered_pdf(dir / "a.pdf", 2, 10);
    auto b = make_numbered_pdf(dir / "b.pdf", 1, 20);
    const std::string joined = pdf_append_documents(set, {a, b});
    EXPECT_EQ(page_numbers_bytes(joined), (std::vector<int>{1, 2, 3, 10, 11, 20}));
    EXPECT_EQ(pdf_append_documents(set, {a, b}), joined);
    EXPECT_EQ(page_numbers_bytes(pdf_append_documents(b, {set})), (std::vector<int>{20, 1, 2, 3}));
    // No additions is a valid request that gives the target's pages alone, whereas extraction
    // refuses an empty page list.
    EXPECT_EQ(page_numbers_bytes(pdf_append_documents(set, {})), (std::vector<int>{1, 2, 3}));
    // The inputs are not changed.
    EXPECT_EQ(page_numbers(set), (std::vector<int>{1, 2, 3}));
    // A join reads several files, so the message has to name the one that failed.
    expect_pdf_error([&] { pdf_append_documents(set, {dir / "missing.pdf"}); }, "missing.pdf");
}

// ---------------------------------------------------------------------------------------

TEST(PdfRender, PngAndJpegAreDecodableAtTheZoomedSize) {
    TempDir dir;
    auto bundle = make_numbered_pdf(dir / "bundle.pdf", 5);
    // Page 4 is 204 x 300 points: 306 x 450 pixels at zoom 1.5.
    const std::string png = pdf_render_png(bundle, 4, 1.5);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), PNG_SIGNATURE);
    Decoded p = decode_png(png);
    EXPECT_EQ(p.width, 306);
    EXPECT_EQ(p.height, 450);
    EXPECT_EQ(p.components, 3);  // RGB, no alpha

    const std::string jpeg = pdf_render_jpeg(bundle, 2, 2.0, 82);
    ASSERT_GE(jpeg.size(), 3u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    Decoded j = decode_jpeg(jpeg);
    // Page 2 is 202 x 300 points, doubled by the zoom.
    EXPECT_EQ(j.width, 404);
    EXPECT_EQ(j.height, 600);
}

TEST(PdfRender, JpegQualityChangesTheEncoding) {
    TempDir dir;
    test::ScanPdfOptions options;
    options.pages = 1;
    options.width_px = 400;
    options.height_px = 560;
    auto scan = test::make_scan_pdf(dir / "scan.pdf", options);
    const std::string low = pdf_render_jpeg(scan, 1, 1.0, 30);
    const std::string high = pdf_render_jpeg(scan, 1, 1.0, 95);
    EXPECT_LT(low.size(), high.size());
    // The size follows the page, 595 x 842 points at zoom 1.0, and not the 400 x 560 pixels of its
    // image or the quality.
    EXPECT_EQ(decode_jpeg(low).width, 595);
    EXPECT_EQ(decode_jpeg(high).height, 842);
}

TEST(PdfRender, ManyThreadsGiveResultsInPageOrder) {
    TempDir dir;
    auto bundle = make_numbered_pdf(dir / "bundle.pdf", 12);
    // Thirteen requests, out of order and with page 1 twice, are more than the threads used, so
    // results stored in order of completion would be likely to land in the wrong place.
    const std::vector<int> pages = {12, 3, 7, 1, 1, 9, 5, 11, 2, 10, 4, 8, 6};
    const auto jpegs = pdf_render_pages_jpeg(bundle, pages, 1.0, 70, 4);
    const auto pngs = pdf_render_pages_png(bundle, pages, 1.0, 3);
    ASSERT_EQ(jpegs.size(), pages.size());
    ASSERT_EQ(pngs.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(pages[i]);
        EXPECT_EQ(decode_jpeg(jpegs[i]).width, 200 + pages[i]);
        EXPECT_EQ(decode_png(pngs[i]).width, 200 + pages[i]);
        EXPECT_EQ(pngs[i], pdf_render_png(bundle, pages[i], 1.0));
    }
    // The number of threads must not change the bytes.
    EXPECT_EQ(pdf_render_pages_png(bundle, pages, 1.0, 1), pngs);
    EXPECT_TRUE(pdf_render_pages_png(bundle, {}, 1.0).empty());
    // One bad page fails the whole call, and the caller gets no partial list.
    expect_pdf_error([&] { pdf_render_pages_jpeg(bundle, {1, 13}, 1.0, 80, 4); }, "Page 13 is outside");
}

TEST(PdfRender, RefusesBadArguments) {
    TempDir dir;
    auto bundle = make_numbered_pdf(dir / "bundle.pdf", 2);
    expect_pdf_error([&] { pdf_render_png(bundle, 3, 1.0); }, "Page 3 is outside");
    expect_pdf_error([&] { pdf_render_png(bundle, 0, 1.0); }, "Page 0 is outside");
    expect_pdf_error([&] { pdf_render_png(bundle, 1, 0.0); }, "zoom");
    // NaN is false in every ordered comparison, so a check written as zoom <= 0 would let it
    // through.
    expect_pdf_error([&] { pdf_render_png(bundle, 1, std::nan("")); }, "zoom");
    // 0 and 101 lie just outside the JPEG quality scale of 1 to 100.
    expect_pdf_error([&] { pdf_render_jpeg(bundle, 1, 1.0, 0); }, "quality");
    expect_pdf_error([&] { pdf_render_jpeg(bundle, 1, 1.0, 101); }, "quality");
}

// ---------------------------------------------------------------------------------------

TEST(PdfErrors, UnreadableDamagedAndEncryptedFilesAreRefused) {
    TempDir dir;
    const std::string good = test::numbered_pdf_bytes(6);
    struct Case {
        const char* name;
        std::string content;
        const char* fragment;
    };
    // The fragments keep the kinds of refusal apart. Half of a real PDF still has its header and
    // some objects, yet it is reported as damaged and not opened with fewer pages.
    const Case cases[] = {
        {"text.pdf", "This is a letter, not a PDF.\n", "Cannot read the PDF"},
        {"header-only.pdf", "%PDF-1.7\n%garbage garbage garbage\n", "Cannot read the PDF"},
        {"empty.pdf", "", "empty"},
        {"truncated.pdf", good.substr(0, good.size() / 2), "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.write(c.name, c.content);
        expect_pdf_error([&] { pdf_page_count(path); }, c.fragment);
        expect_pdf_error([&] { pdf_extract_pages(path, {1}); }, c.fragment);
        expect_pdf_error([&] { pdf_render_png(path, 1, 1.0); }, c.fragment);
        // target.pdf is not created in this test, so the join names the target and not the bad
        // addition.
        expect_pdf_error([&] { pdf_append_documents(dir / "target.pdf", {path}); }, "target.pdf");
    }
    expect_pdf_error([&] { pdf_page_count_bytes(good.substr(0, good.size() / 2)); }, "damaged");
    expect_pdf_error([&] { pdf_page_count(dir / "missing.pdf"); }, "no such file");
    // A folder exists but cannot be read as a file, so it does not get the message for a missing
    // one.
    fs::create_directory(dir / "folder.pdf");
    expect_pdf_error([&] { pdf_page_count(dir / "folder.pdf"); }, "Cannot read the PDF");

    auto locked = test::make_encrypted_pdf(dir / "locked.pdf", 2);
    expect_pdf_error([&] { pdf_page_count(locked); }, "password-protected");
    expect_pdf_error([&] { pdf_extract_pages(locked, {1}); }, "password-protected");
    expect_pdf_error([&] { pdf_render_jpeg(locked, 1, 1.0, 80); }, "password-protected");
    // The same call was caught as a PdfError above, so code that handles InputError in general
    // also receives PDF refusals.
    EXPECT_THROW(pdf_page_count(locked), InputError);  // refused input, not a failed outside call
}

TEST(PdfErrors, SlightlyDamagedFileIsRepaired) {
    TempDir dir;
    std::string bytes = test::numbered_pdf_bytes(4);
    // Break the cross-reference table's position: MuPDF rebuilds it from the objects.
    const auto at = bytes.rfind("startxref");
    ASSERT_NE(at, std::string::npos);
    // Only the pointer at the end is replaced. The objects before it stay whole, which sets this
    // file apart from the half file that is refused as damaged.
    bytes = bytes.substr(0, at) + "startxref\n999999\n%%EOF\n";
    auto path = dir.write("repairable.pdf", bytes);
    EXPECT_EQ(pdf_page_count(path), 4);
    EXPECT_EQ(page_numbers_bytes(pdf_extract_pages(path, {4, 1})), (std::vector<int>{4, 1}));
}

}  // namespace
}  // namespace ravlo
