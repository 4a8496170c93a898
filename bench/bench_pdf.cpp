// PDF cutting and page rendering against the MuPDF command-line tools, on a scan-like
// Bundle made here: A4 pages, each one grayscale JPEG at 200 dpi.
//
// 1. Cutting: the Bundle into Sets of 4 pages, each Set written to its own file, in this
//    process (the live processor's cut_sets, a few threads) against one `mutool merge` per
//    Set with the same save options (garbage collection with deduplication, deflate) and
//    one `qpdf --pages` per Set (when qpdf is installed). Target: in-process at most 1/3 of
//    the mutool time. Done twice: for the Bundle whose pages each have their own resources,
//    and for the same pages sharing one resources dictionary (sizes written are printed).
// 2. Rendering: the 100 pages of one Bundle request (zoom 1.15, JPEG quality 82) with
//    pdf_render_pages_jpeg on threads, in a child process of its own that does nothing
//    else, against `mutool draw` at the same resolution writing PNM (this mutool writes no
//    JPEG; PNM costs it no encoding at all). Target: at most 0.35x of mutool's wall time and
//    a peak resident set of at most 250 MiB.
//
// Every figure is the median of several rounds, the two sides alternating.
//
//   bench_pdf [pages] [rounds] [threads] [folder]
//   (defaults: 200 pages, 3 rounds, threads 0 = the library's default, a temporary folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/files.h"
#include "fixtures/pdf_maker.h"
#include "engine/processing/live_processor.h"
#include "support/pdf.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int SET_PAGES = 4;
constexpr int REQUEST_PAGES = 100;
constexpr double REQUEST_ZOOM = 1.15;
constexpr int REQUEST_QUALITY = 82;
constexpr double CUT_TARGET = 1.0 / 3.0;
constexpr double RENDER_TARGET = 0.35;
constexpr double RENDER_MEMORY_TARGET_MIB = 250.0;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return Seconds(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_pdf: %s\n", message.c_str());
    std::exit(1);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail("cannot write " + path.string());
}

ravlo::ProcessResult run(std::vector<std::string> argv) {
    ravlo::ProcessRequest request;
    request.argv = std::move(argv);
    request.timeout = std::chrono::minutes(10);
    ravlo::ProcessResult result = ravlo::run_process(request);
    if (result.exit_code != 0) {
        std::string command;
        for (const auto& word : request.argv) command += word + " ";
        fail(fmt::format("{}failed ({}, signal {}): {}", command, result.exit_code, result.signal,
                         result.stderr_text));
    }
    return result;
}

struct SetRange {
    int first = 0;
    int last = 0;
};

std::vector<SetRange> set_ranges(int pages) {
    std::vector<SetRange> ranges;
    for (int first = 1; first <= pages; first += SET_PAGES)
        ranges.push_back({first, std::min(first + SET_PAGES - 1, pages)});
    return ranges;
}

fs::path set_file(const fs::path& folder, const SetRange& range) {
    return folder / fmt::format("set-{:03}-{:03}.pdf", range.first, range.last);
}

// Set files are always new files: the folder of the previous round goes first.
void empty_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
}

double cut_in_process(const fs::path& source, const std::vector<SetRange>& ranges, const fs::path& out) {
    empty_folder(out);
    std::vector<std::pair<int, int>> pairs;
    for (const auto& range : ranges) pairs.emplace_back(range.first, range.last);
    const auto start = Clock::now();
    const auto sets = ravlo::cut_sets(source, pairs);  // the live processor's own cut, in memory
    if (sets.size() != ranges.size()) throw std::runtime_error("cut_sets gave the wrong number of Sets");
    // Each Set written to its own file, as mutool does, under the same name.
    for (std::size_t i = 0; i < sets.size(); ++i) write_bytes(set_file(out, ranges[i]), sets[i].bytes);
    return seconds_since(start);
}

double cut_with_mutool(const fs::path& source, const std::vector<SetRange>& ranges, const fs::path& out) {
    empty_folder(out);
    const auto start = Clock::now();
    for (const auto& range : ranges) {
        run({"mutool", "merge", "-O", "garbage=deduplicate,compress", "-o", set_file(out, range).string(),
             source.string(), fmt::format("{}-{}", range.first, range.last)});
    }
    return seconds_since(start);
}

double cut_with_qpdf(const fs::path& source, const std::vector<SetRange>& ranges, const fs::path& out) {
    empty_folder(out);
    const auto start = Clock::now();
    for (const auto& range : ranges) {
        run({"qpdf", "--empty", "--pages", source.string(), fmt::format("{}-{}", range.first, range.last), "--",
             set_file(out, range).string()});
    }
    return seconds_since(start);
}

// Every Set file holds the pages of its range; returns the total size of the files.
std::uintmax_t check_sets(const std::vector<SetRange>& ranges, const fs::path& out) {
    std::uintmax_t total = 0;
    for (const auto& range : ranges) {
        const fs::path file = set_file(out, range);
        const int count = ravlo::pdf_page_count(file);
        if (count != range.last - range.first + 1) fail(fmt::format("{} has {} pages", file.string(), count));
        total += fs::file_size(file);
    }
    return total;
}

// Peak resident set of this process in KiB (VmHWM). Not ru_maxrss: after posix_spawn that
// may carry the peak of the parent, whose memory the child shared until its exec.
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    fail("no VmHWM in /proc/self/status");
}

// The render child: renders the request pages and prints its time, its peak resident set
// (KiB), the number of images and their total size.
int render_child(const fs::path& source, int pages, int threads) {
    std::vector<int> numbers;
    for (int page = 1; page <= pages; ++page) numbers.push_back(page);
    const auto start = Clock::now();
    const std::vector<std::string> images =
        ravlo::pdf_render_pages_jpeg(source, numbers, REQUEST_ZOOM, REQUEST_QUALITY, threads);
    const double elapsed = seconds_since(start);
    std::size_t bytes = 0;
    for (const auto& image : images) {
        // Each result must be a JPEG, in page order (sizes differ from page to page).
        if (image.size() < 4 || static_cast<unsigned char>(image[0]) != 0xFF ||
            static_cast<unsigned char>(image[1]) != 0xD8)
            fail("a rendered page is not a JPEG");
        bytes += image.size();
    }
    std::printf("%.6f %ld %zu %zu\n", elapsed, peak_resident_kib(), images.size(), bytes);
    return 0;
}

struct RenderRun {
    double wall = 0;       // the whole child process
    double call = 0;       // the rendering call inside it
    double peak_mib = 0;
    std::size_t images = 0;
    std::size_t bytes = 0;
};

RenderRun render_in_child(const fs::path& self, const fs::path& source, int pages, int threads) {
    const auto start = Clock::now();
    const ravlo::ProcessResult result =
        run({self.string(), "--render-child", source.string(), std::to_string(pages), std::to_string(threads)});
    RenderRun out;
    out.wall = seconds_since(start);
    long peak_kib = 0;
    if (std::sscanf(result.stdout_text.c_str(), "%lf %ld %zu %zu", &out.call, &peak_kib, &out.images,
                    &out.bytes) != 4)
        fail("unexpected output of the render child: " + result.stdout_text);
    out.peak_mib = static_cast<double>(peak_kib) / 1024.0;
    if (out.images != static_cast<std::size_t>(pages)) fail("the render child returned too few pages");
    return out;
}

double render_with_mutool(const fs::path& source, int pages, const std::string& format, const fs::path& out) {
    empty_folder(out);
    const auto start = Clock::now();
    run({"mutool", "draw", "-q", "-r", fmt::format("{:.1f}", REQUEST_ZOOM * 72.0), "-c", "rgb", "-F", format, "-o",
         (out / ("page-%d." + format)).string(), source.string(), fmt::format("1-{}", pages)});
    return seconds_since(start);
}

const char* verdict(bool ok) { return ok ? "OK" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 5 && std::string(argv[1]) == "--render-child")
        return render_child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));

    const int pages = argc > 1 ? std::max(SET_PAGES, std::atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int threads = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    fs::path folder;
    if (argc > 4) {
        folder = argv[4];
    } else {
        std::string pattern = (fs::temp_directory_path() / "ravlo-bench-pdf-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
        folder = pattern;
    }
    fs::create_directories(folder);
    const fs::path self = fs::read_symlink("/proc/self/exe");

    ravlo::test::ScanPdfOptions options;
    options.pages = pages;
    options.width_px = 1654;  // A4 at 200 dpi
    options.height_px = 2339;
    const fs::path bundle = folder / "bundle.pdf";
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    std::printf("making a %d-page scan-like Bundle (A4, gray JPEG, 200 dpi) in %s ...\n", pages, folder.c_str());
    ravlo::test::make_scan_pdf(bundle, options);
    std::printf("Bundle: %.1f MiB\n\n", static_cast<double>(fs::file_size(bundle)) / (1024.0 * 1024.0));

    // 1. Cutting into Sets, from the Bundle whose pages each have their own resources and
    //    from the same pages sharing one resources dictionary.
    const std::vector<SetRange> ranges = set_ranges(pages);
    const bool have_qpdf = std::system("qpdf --version > /dev/null 2>&1") == 0;
    for (const bool shared : {false, true}) {
        fs::path source = bundle;
        if (shared) {
            options.shared_resources = true;
            source = folder / "bundle-shared.pdf";
            ravlo::test::make_scan_pdf(source, options);
        }
        const double bundle_mib = static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0);
        const fs::path ours_dir = folder / "sets-ravlo";
        const fs::path mutool_dir = folder / "sets-mutool";
        const fs::path qpdf_dir = folder / "sets-qpdf";
        cut_in_process(source, ranges, ours_dir);  // warm the page cache and the libraries
        cut_with_mutool(source, ranges, mutool_dir);
        std::vector<double> cut_ours, cut_mutool, cut_qpdf;
        for (int i = 0; i < rounds; ++i) {
            cut_mutool.push_back(cut_with_mutool(source, ranges, mutool_dir));
            if (have_qpdf) cut_qpdf.push_back(cut_with_qpdf(source, ranges, qpdf_dir));
            cut_ours.push_back(cut_in_process(source, ranges, ours_dir));
        }
        const double mib = 1024.0 * 1024.0;
        const std::uintmax_t ours_bytes = check_sets(ranges, ours_dir);
        const std::uintmax_t mutool_bytes = check_sets(ranges, mutool_dir);
        const double co = median(cut_ours);
        const double cm = median(cut_mutool);
        std::printf("cutting the %s Bundle (%.1f MiB) into %zu Sets of %d pages\n",
                    shared ? "shared-resources" : "per-page-resources", bundle_mib, ranges.size(), SET_PAGES);
        std::printf("  mutool merge, once per Set: %8.3f s  (%.1f MiB written, %.2f MiB per Set)\n", cm,
                    static_cast<double>(mutool_bytes) / mib,
                    static_cast<double>(mutool_bytes) / mib / static_cast<double>(ranges.size()));
        if (have_qpdf) {
            const std::uintmax_t qpdf_bytes = check_sets(ranges, qpdf_dir);
            std::printf("  qpdf --pages, once per Set: %8.3f s  (%.1f MiB written, %.2f MiB per Set)\n",
                        median(cut_qpdf), static_cast<double>(qpdf_bytes) / mib,
                        static_cast<double>(qpdf_bytes) / mib / static_cast<double>(ranges.size()));
            fs::remove_all(qpdf_dir);
        }
        std::printf("  cut_sets:                   %8.3f s  (%.1f MiB written, %.2f MiB per Set)\n", co,
                    static_cast<double>(ours_bytes) / mib,
                    static_cast<double>(ours_bytes) / mib / static_cast<double>(ranges.size()));
        std::printf("  ratio in-process / mutool: %.3fx (%.1f times faster; target >= 3x) %s\n", co / cm, cm / co,
                    verdict(co / cm <= CUT_TARGET));
        std::printf("  written by cut_sets / the Bundle: %.2fx\n\n",
                    static_cast<double>(ours_bytes) / static_cast<double>(fs::file_size(source)));
        fs::remove_all(ours_dir);
        fs::remove_all(mutool_dir);
        if (shared) fs::remove(source);
    }

    // 2. Rendering the pages of one Bundle request.
    const int render_pages = std::min(pages, REQUEST_PAGES);
    const fs::path request = folder / "request.pdf";
    {
        std::vector<int> first;
        for (int page = 1; page <= render_pages; ++page) first.push_back(page);
        write_bytes(request, ravlo::pdf_extract_pages(bundle, first));
    }
    render_in_child(self, request, render_pages, threads);  // warm up
    render_with_mutool(request, render_pages, "pnm", folder / "draw");
    std::vector<double> ours_wall, ours_call, ours_peak, draw_pnm;
    RenderRun last;
    for (int i = 0; i < rounds; ++i) {
        draw_pnm.push_back(render_with_mutool(request, render_pages, "pnm", folder / "draw"));
        last = render_in_child(self, request, render_pages, threads);
        ours_wall.push_back(last.wall);
        ours_call.push_back(last.call);
        ours_peak.push_back(last.peak_mib);
    }
    fs::remove_all(folder / "draw");
    const double pnm = median(draw_pnm);
    const double ow = median(ours_wall);
    const double peak = *std::max_element(ours_peak.begin(), ours_peak.end());
    std::printf("rendering %d pages at zoom %.2f (%.1f dpi), RGB\n", render_pages, REQUEST_ZOOM, REQUEST_ZOOM * 72.0);
    std::printf("  mutool draw to PNM:          %8.3f s\n", pnm);
    std::printf("  pdf_render_pages_jpeg (q %d, threads %s): %8.3f s whole child, %.3f s in the call, %.1f MiB of JPEG\n",
                REQUEST_QUALITY, threads == 0 ? "default" : std::to_string(threads).c_str(), ow, median(ours_call),
                static_cast<double>(last.bytes) / (1024.0 * 1024.0));
    std::printf("  ratio in-process / mutool draw: %.3fx (target <= %.2fx) %s\n", ow / pnm, RENDER_TARGET,
                verdict(ow / pnm <= RENDER_TARGET));
    std::printf("  peak resident set of the render child: %.1f MiB (target <= %.0f MiB) %s\n", peak,
                RENDER_MEMORY_TARGET_MIB, verdict(peak <= RENDER_MEMORY_TARGET_MIB));

    if (argc <= 4) fs::remove_all(folder);
    return 0;
} catch (const std::exception& error) {
    fail(error.what());
}
