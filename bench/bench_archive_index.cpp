// Archive index benchmark: rebuilding the search index over a generated archive of
// 100,000 PDFs in 5,000 customer folders, against `find -printf` over the same tree,
// and an indexed search on the result.
//
//   bench_archive_index [work folder]   (default: $TMPDIR/ravlo-bench-archive)
//
// The tree is generated once and reused on later runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/store/database.h"
#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "engine/archive/visibility.h"

namespace fs = std::filesystem;
using namespace ravlo;

namespace {

constexpr int CUSTOMERS = 5000;
constexpr int PDFS_PER_CUSTOMER = 20;
const char* MONTHS[] = {"January", "February", "March", "April", "May", "June",
                        "July", "August", "September", "October", "November", "December"};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double best_of(int runs, F&& work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

void generate(const fs::path& sorted) {
    auto marker = sorted.parent_path() / "generated.ok";
    if (fs::exists(marker)) return;
    fs::remove_all(sorted);
    fmt::print("generating {} PDFs in {} customer folders ...\n", CUSTOMERS * PDFS_PER_CUSTOMER, CUSTOMERS);
    for (int c = 0; c < CUSTOMERS; ++c) {
        fs::path customer = sorted / fmt::format("Customer {:04d} Ltd", c);
        for (int p = 0; p < PDFS_PER_CUSTOMER; ++p) {
            fs::path month = customer / fmt::format("{}", 2020 + p % 6) / MONTHS[p % 12];
            fs::create_directories(month);
            std::string name = p % 5 == 4 ? fmt::format("delivery note {}.pdf", p)
                                          : fmt::format("Job{:05d}{:02d}_InvoiceINV-{}.pdf", c, p, c * 100 + p);
            std::ofstream(month / name) << "%PDF-1.4\n%%EOF\n";
        }
    }
    std::ofstream(marker) << "ok\n";
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ravlo-bench-archive";
    fs::path sorted = work / "sorted";
    fs::create_directories(work);
    generate(sorted);

    TextMap settings{{"sorted_path", sorted.string()}};
    std::string find_command = fmt::format("find '{}' -type f -printf '%s %T@ %p\\n' > /dev/null", sorted.string());

    // Warm the file system cache for both.
    if (std::system(find_command.c_str()) != 0) {
        fmt::print(stderr, "find failed\n");
        return 1;
    }
    std::size_t count = build_archive_index(settings).size();

    constexpr int RUNS = 5;
    double find_seconds = best_of(RUNS, [&] { (void)std::system(find_command.c_str()); });
    double scan_seconds = best_of(RUNS, [&] { count = build_archive_index(settings).size(); });

    fs::path db_path = work / "bench.db";
    fs::remove(db_path);
    fs::remove(work / "bench.db-wal");
    fs::remove(work / "bench.db-shm");
    Database database(db_path);
    database.migrate();
    set_settings(database, SettingsMap{{"sorted_path", sorted.string()}});
    double rebuild_seconds = best_of(RUNS, [&] { replace_archive_index(database, build_archive_index(settings)); });
    auto records = build_archive_index(settings);
    double replace_seconds = best_of(RUNS, [&] { replace_archive_index(database, records); });

    fmt::print("PDFs in the archive:                {}\n", count);
    fmt::print("find -printf:                       {:8.1f} ms\n", find_seconds * 1000);
    fmt::print("archive scan (build_archive_index): {:8.1f} ms   ratio to find {:.2f}x (target <= 1.5x)\n",
               scan_seconds * 1000, scan_seconds / find_seconds);
    fmt::print("full rebuild (scan + replace):      {:8.1f} ms   ratio to find {:.2f}x\n", rebuild_seconds * 1000,
               rebuild_seconds / find_seconds);
    fmt::print("  of which the index replacement:   {:8.1f} ms\n", replace_seconds * 1000);

    struct Query {
        const char* text;
        std::optional<std::size_t> limit;
    };
    const Query queries[] = {{"Customer 0042", 500}, {"INV-420015", 500}, {"job00420 2021", 500},
                             {"no such document", 500}, {"delivery", 500}, {"INV-4200_5", 500},
                             {"Customer 4999 Ltd March", std::nullopt}};
    for (const auto& query : queries) {
        std::size_t hits = 0;
        std::vector<double> times;
        for (int i = 0; i < 15; ++i) {
            auto start = std::chrono::steady_clock::now();
            hits = search_archive(database, query.text, query.limit).size();
            times.push_back(seconds_since(start));
        }
        std::sort(times.begin(), times.end());
        fmt::print("search {:28} {:6} hits  median {:7.2f} ms (target < 20 ms)\n", fmt::format("\"{}\"", query.text),
                   hits, times[times.size() / 2] * 1000);
    }
    return 0;
}
