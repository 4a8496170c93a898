// Verified copy against the command-line baseline: `cp` followed by `sha256sum` of both
// files, on a 200-page scan-like PDF. Prints the median times and their ratio
// (target: verified copy at most 0.8x the baseline).
//
//   bench_files [pages] [rounds] [folder]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/files.h"
#include "fixtures/pdf_maker.h"

namespace fs = std::filesystem;

namespace {

using Seconds = std::chrono::duration<double>;

// Sorts its own copy. The list must hold at least one value, which the lower bound on `rounds` in
// main ensures; for four values the third smallest is returned.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Makes a path one shell word. A single quote cannot be escaped inside single quotes, so the
// string is closed, an escaped quote added and the string reopened: it's becomes 'it'\''s'.
std::string quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

double time_baseline(const fs::path& src, const fs::path& dst) {
    // Removed before the clock starts, so each round creates a new file and the deletion is not
    // timed.
    fs::remove(dst);
    // The && stops at a failed cp, and its exit status reaches the check below. The digests are
    // discarded, not compared; the time includes starting the shell and both programs.
    const std::string command = fmt::format("cp --preserve=timestamps {} {} && sha256sum {} {} >/dev/null",
                                            quoted(src), quoted(dst), quoted(src), quoted(dst));
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    auto end = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "baseline command failed: %s\n", command.c_str());
        std::exit(1);
    }
    return Seconds(end - start).count();
}

double time_verified_copy(const fs::path& src, const fs::path& dst) {
    // Same preparation as for the baseline, also outside the timed part.
    fs::remove(dst);
    auto start = std::chrono::steady_clock::now();
    ravlo::verified_copy(src, dst);
    auto end = std::chrono::steady_clock::now();
    return Seconds(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    fs::path folder;
    if (argc > 3) {
        folder = argv[3];
    } else {
        std::string pattern = (fs::temp_directory_path() / "ravlo-bench-XXXXXX").string();
        // mkdtemp creates the folder and writes the chosen name over the X characters in place, so
        // it needs the string's own writable buffer.
        if (mkdtemp(pattern.data()) == nullptr) return 1;
        folder = pattern;
    }
    fs::create_directories(folder);

    ravlo::test::ScanPdfOptions options;
    options.pages = pages;
    const fs::path src = folder / "scan.pdf";
    std::printf("making a %d-page scan-like PDF in %s ...\n", pages, folder.c_str());
    ravlo::test::make_scan_pdf(src, options);
    const double megabytes = static_cast<double>(fs::file_size(src)) / (1024.0 * 1024.0);
    std::printf("source: %.1f MiB\n", megabytes);

    // Warm the cache once for both, then alternate so neither side is favoured.
    time_baseline(src, folder / "baseline.pdf");
    // The results of these first two copies are dropped.
    time_verified_copy(src, folder / "verified.pdf");
    std::vector<double> baseline, verified;
    for (int i = 0; i < rounds; ++i) {
        baseline.push_back(time_baseline(src, folder / "baseline.pdf"));
        verified.push_back(time_verified_copy(src, folder / "verified.pdf"));
    }
    const double b = median(baseline);
    const double v = median(verified);
    // Throughput counts the source size once, although the baseline also reads both files again
    // for hashing.
    std::printf("cp + sha256sum (both files): %8.3f s  (%.0f MiB/s)\n", b, megabytes / b);
    std::printf("verified_copy:               %8.3f s  (%.0f MiB/s)\n", v, megabytes / v);
    // The verdict uses the unrounded ratio: 0.804 prints as 0.80x and still says SLOWER.
    std::printf("ratio verified_copy / baseline: %.2fx (target <= 0.80x) %s\n", v / b, v / b <= 0.8 ? "OK" : "SLOWER");

    // Only the temporary folder made above is deleted; a folder named by the caller keeps its
    // PDFs.
    if (argc <= 3) fs::remove_all(folder);
    return 0;
}
