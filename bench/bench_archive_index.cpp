// Archive index benchmark: rebuilding the search index over a generated archive of PDFs
// (20 in each customer folder), against `find -printf` over the same tree, and the
// indexed search on the result, on the store and through the host's in-memory structure.
//
//   bench_archive_index [files] [work folder]
//   (defaults: 100,000 files, $TMPDIR/ravlo-bench-archive-<files>)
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
#include "engine/archive/archive_search_cache.h"
#include "engine/archive/database_index.h"
#include "engine/archive/visibility.h"

namespace fs = std::filesystem;
using namespace ravlo;

namespace {

// The file count is divided by this, rounding down: 110 requested files give 5 customers and 100
// PDFs.
constexpr int PDFS_PER_CUSTOMER = 20;
const char* MONTHS[] = {"January", "February", "March", "April", "May", "June",
                        "July", "August", "September", "October", "November", "December"};

// Reads the steady clock, so an adjustment of the system time during a run cannot distort a
// figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's rounds in the order they were run; median_ratio
// needs that order afterwards. The list must not be empty. With an even count the upper middle
// value is returned, not an average.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of the per-round ratios a[i] / b[i].
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    // Pairing by round cancels load that hit both sides, which dividing two medians does not. With
    // a = {2, 9, 4} and b = {1, 3, 4} the ratios are 2, 3 and 1, so the result is 2, while the
    // medians 4 and 3 would give 1.33.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    return median(ratios);
}

// Times `work` `runs` times, at least once, and returns milliseconds. The callable's return value
// is dropped, so callers pass results out through captured variables.
template <class F>
double median_ms(int runs, F&& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2] * 1000;
}

void generate(const fs::path& sorted, int customers) {
    // The marker sits beside the tree and is written last, so it exists only after a complete
    // generation. An interrupted run leaves no marker, and the next run clears the partial tree
    // and starts again.
    auto marker = sorted.parent_path() / "generated.ok";
    if (fs::exists(marker)) return;
    fs::remove_all(sorted);
    fmt::print("generating {} PDFs in {} customer folders ...\n", customers * PDFS_PER_CUSTOMER, customers);
    for (int c = 0; c < customers; ++c) {
        fs::path customer = sorted / fmt::format("Customer {:04d} Ltd", c);
        for (int p = 0; p < PDFS_PER_CUSTOMER; ++p) {
            // Because 6 divides 12, p and p + 12 share a folder: 0 and 12 both land in
            // 2020/January, 13 joins 1 in 2021/February. Each customer therefore gets 12 month
            // folders, 8 of them holding two PDFs.
            fs::path month = customer / fmt::format("{}", 2020 + p % 6) / MONTHS[p % 12];
            fs::create_directories(month);
            // Four of the twenty names (p = 4, 9, 14, 19) carry no job or invoice number. The rest
            // encode customer and position: c = 4200, p = 15 gives
            // Job0420015_InvoiceINV-420015.pdf, which one of the queries in main looks for.
            std::string name = p % 5 == 4 ? fmt::format("delivery note {}.pdf", p)
                                          : fmt::format("Job{:05d}{:02d}_InvoiceINV-{}.pdf", c, p, c * 100 + p);
            std::ofstream(month / name) << "%PDF-1.4\n%%EOF\n";
        }
    }
    std::ofstream(marker) << "ok\n";
}

// The replacement as it was before the bulk load: rows inserted with every index in
// place. Kept here only as the figure to compare with.
void replace_with_indexes_in_place(const Database& database, const std::vector<ArchiveRecord>& records) {
    database.run([&](Connection& connection) {
        // SQLite reads a negative cache size as KiB, so this allows 64 MiB of page cache.
        connection.exec_script("PRAGMA cache_size = -65536");
        // Emptying the table first makes each call pay for a full replacement, whatever the
        // previous step left behind.
        connection.execute("DELETE FROM archive_documents");
        for (const auto& r : records) {
            // OR IGNORE skips a row that breaks a uniqueness constraint instead of failing the
            // whole load. The ten bound values must stay in the order of the column list;
            // `accessible` and `indexed_at` are constants, since only the cost of inserting
            // matters here.
            connection.execute(
                "INSERT OR IGNORE INTO archive_documents (path, filename, customer, year, month, job_number, "
                "invoice_number, document_type, size_bytes, modified_at, accessible, indexed_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, '2026-01-01T00:00:00+00:00')",
                {r.path, r.filename, r.customer, r.year, r.month, r.job_number, r.invoice_number, r.document_type,
                 r.size_bytes, r.modified_at});
        }
    });
}

// Resident set of this process in KiB (VmRSS).
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The match is anchored at the start of the line. Six characters, the length of "VmRSS:", are
    // skipped, and atol passes over the padding and stops at the unit. Without such a line the
    // result is 0.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 in atoi and is then raised to 20, so there is at least
    // one customer.
    const int files = argc > 1 ? std::max(PDFS_PER_CUSTOMER, std::atoi(argv[1])) : 100000;
    const int customers = files / PDFS_PER_CUSTOMER;
    // The default folder name contains the file count, so runs of different sizes keep separate
    // trees and each can be reused.
    fs::path work = argc > 2 ? fs::path(argv[2])
                             : fs::temp_directory_path() / fmt::format("ravlo-bench-archive-{}", files);
    fs::path sorted = work / "sorted";
    fs::create_directories(work);
    generate(sorted, customers);

    TextMap settings{{"sorted_path", sorted.string()}};
    // find prints size, modification time and path for each file, so it has to read the metadata
    // and not just the names. The output is discarded to keep terminal speed out of the timing.
    std::string find_command = fmt::format("find '{}' -type f -printf '%s %T@ %p\\n' > /dev/null", sorted.string());

    // Warm the file system cache for both.
    if (std::system(find_command.c_str()) != 0) {
        fmt::print(stderr, "find failed\n");
        return 1;
    }
    std::size_t count = build_archive_index(settings).size();

    fs::path db_path = work / "bench.db";
    // The write-ahead log and shared-memory files belong to the old database, so they go with it;
    // every run starts from a new, empty one.
    fs::remove(db_path);
    fs::remove(work / "bench.db-wal");
    fs::remove(work / "bench.db-shm");
    Database database(db_path);
    database.migrate();
    // The searches below are given the database and not `settings`, so the same folder is stored
    // there as well.
    set_settings(database, SettingsMap{{"sorted_path", sorted.string()}});
    // Scanned once outside the clock, so that the two replacement timings below contain no
    // scanning.
    auto records = build_archive_index(settings);

    // Rounds interleave find with each of our steps, so that a change in the machine's load
    // falls on both sides of a ratio; every figure is the median of its rounds.
    const int rounds = files > 100000 ? 5 : 7;
    std::vector<double> find_times, scan_times, rebuild_times, replace_times, before_times;
    auto timed = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return seconds_since(start);
    };
    for (int round = 0; round < rounds; ++round) {
        find_times.push_back(timed([&] { (void)std::system(find_command.c_str()); }));
        scan_times.push_back(timed([&] { count = build_archive_index(settings).size(); }));
        // Scan and replacement are timed together here; the next two steps reuse `records` and
        // time the replacement alone. The last step of a round leaves the table filled row by row,
        // which is why the index is replaced once more after the loop.
        rebuild_times.push_back(timed([&] { replace_archive_index(database, build_archive_index(settings)); }));
        replace_times.push_back(timed([&] { replace_archive_index(database, records); }));
        before_times.push_back(timed([&] { replace_with_indexes_in_place(database, records); }));
    }
    const double find_seconds = median(find_times);
    const double scan_seconds = median(scan_times);
    const double rebuild_seconds = median(rebuild_times);
    const double replace_seconds = median(replace_times);
    const double before_seconds = median(before_times);
    replace_archive_index(database, records);  // the searches below read the bulk-loaded index

    fmt::print("PDFs in the archive:                {}  (medians of {} interleaved rounds)\n", count, rounds);
    fmt::print("find -printf:                       {:8.1f} ms  (rounds from {:.1f} to {:.1f} ms)\n",
               find_seconds * 1000, *std::min_element(find_times.begin(), find_times.end()) * 1000,
               *std::max_element(find_times.begin(), find_times.end()) * 1000);
    fmt::print("archive scan (build_archive_index): {:8.1f} ms   ratio to find {:.2f}x\n", scan_seconds * 1000,
               scan_seconds / find_seconds);
    // Prints two ratios: the quotient of the two medians, and the median of the quotients taken
    // round by round.
    fmt::print("full rebuild (scan + replace):      {:8.1f} ms   ratio to find {:.2f}x (target <= 1.3x); "
               "median of the rounds' own ratios {:.2f}x\n",
               rebuild_seconds * 1000, rebuild_seconds / find_seconds, median_ratio(rebuild_times, find_times));
    // The "scan + that" figure adds two separate medians; that combination is not timed as one
    // step.
    fmt::print("  of which the index replacement:   {:8.1f} ms (indexes kept in place, as before: {:.1f} ms; "
               "scan + that: {:.2f}x find)\n",
               replace_seconds * 1000, before_seconds * 1000, (scan_seconds + before_seconds) / find_seconds);

    // Read before the cache exists, so the difference printed below covers its construction and
    // all three rebuilds. It is a change in the whole process's resident set, hence "about".
    const long rss_before = resident_kib();
    ArchiveSearchCache cache(database);
    double build_ms = median_ms(3, [&] { cache.rebuild(); });
    fmt::print("in-memory search structure built in {:.1f} ms, about {:.1f} MiB resident\n", build_ms,
               static_cast<double>(resident_kib() - rss_before) / 1024.0);

    struct Query {
        const char* text;
        std::optional<std::size_t> limit;
    };
    // Customer 4999 is the last one at the default size, and its query runs without a limit. In
    // generated names an underscore stands only before "Invoice", so "INV-4200_5" is in none of
    // them literally; read as an SQL LIKE wildcard it would match INV-420005 and INV-420015.
    const Query queries[] = {{"Customer 0042", 500}, {"INV-420015", 500}, {"job00420 2021", 500},
                             {"no such document", 500}, {"delivery", 500}, {"INV-4200_5", 500},
                             {"Customer 4999 Ltd March", std::nullopt}};
    for (const auto& query : queries) {
        std::size_t hits = 0;
        bool from_memory = false;
        // The stored search must run first: it sets `hits`, against which every in-memory answer
        // is compared. Only the number of rows is compared, not their content.
        const double stored = median_ms(15, [&] { hits = search_archive(database, query.text, query.limit).size(); });
        const double memory = median_ms(15, [&] {
            const auto answer = cache.search(query.text, query.limit);
            from_memory = answer.from_memory;
            if (answer.rows.size() != hits) {
                fmt::print(stderr, "the two searches disagree on \"{}\"\n", query.text);
                std::exit(1);
            }
        });
        fmt::print("search {:28} {:6} hits  stored {:7.2f} ms  in memory {:7.2f} ms{} (target < 10 ms)\n",
                   fmt::format("\"{}\"", query.text), hits, stored, memory, from_memory ? "" : " (store answered)");
    }
    return 0;
}
