#include "engine/archive/archive_search_cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "engine/archive/database_index.h"
#include "engine/store/database_accounts.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;

ArchiveRecord record(const std::string& folder, const std::string& name, const std::string& modified_at) {
    fs::path path = fs::path("/srv/archive/sorted") / folder / name;
    std::vector<std::string> folders;
    for (const auto& part : fs::path(folder)) folders.push_back(part.string());
    return archive_record(path, folders, 10, modified_at);
}

std::vector<std::string> paths_of(const std::vector<ArchiveIndexRow>& rows) {
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.path);
    return paths;
}

// An index of a few hundred rows, enough that the trigrams every path shares are left
// out of the lists, with the cases the order and the matching turn on: rows equal in
// time, paths that differ only in letter case, non-ASCII letters, supplementary PDFs
// beside archived Sets, and names holding "%" and "_".
std::vector<ArchiveRecord> sample_records() {
    std::vector<ArchiveRecord> records;
    const char* months[] = {"01", "02", "03", "04", "05", "06"};
    for (int c = 0; c < 40; ++c) {
        const std::string customer = c % 7 == 3 ? fmt::format("acme {:02d} gmbh", c) : fmt::format("ACME {:02d} GmbH", c);
        for (int p = 0; p < 8; ++p) {
            const std::string folder = fmt::format("{}/{}/{}", customer, 2020 + p % 5, months[p % 6]);
            // Several rows share one time; the path (letter case aside) and the id decide.
            const std::string time = fmt::format("2024-{:02d}-{:02d}T10:00:00+00:00", 1 + (c * 8 + p) % 12, 1 + p % 3);
            records.push_back(record(folder, fmt::format("Job{}{}_Invoice{}.pdf", c, p, c * 100 + p), time));
            if (p % 3 == 0) records.push_back(record(folder, fmt::format("delivery note {}.pdf", p), time));
        }
    }
    records.push_back(record("Müller GmbH/2024/05", "Job1_Invoice2.pdf", "2025-01-01T00:00:00+00:00"));
    records.push_back(record("MÜLLER GMBH/2024/05", "Job1_Invoice3.pdf", "2025-01-01T00:00:00+00:00"));
    records.push_back(record("müller gmbh/2024/05", "job1_invoice2.PDF", "2025-01-01T00:00:00+00:00"));
    records.push_back(record("Rabatt 100%/2024", "Job5_Invoice_6.pdf", "2025-01-02T00:00:00+00:00"));
    records.push_back(record("", "top level.pdf", "2025-01-03T00:00:00+00:00"));
    records.push_back(record("Zed/2024/05", "zed letter.pdf", "2025-01-03T00:00:00+00:00"));
    return records;
}

class SearchCache : public ::testing::Test {
protected:
    void SetUp() override { replace_archive_index(db.database(), sample_records()); }
    test::TestDatabase db;
};

// The structure in memory gives what the stored search gives, row for row and in order.
TEST_F(SearchCache, SameRowsInTheSameOrderAsTheStoredSearch) {
    ArchiveSearchCache cache(db.database());
    cache.rebuild();
    struct Case {
        const char* text;
        std::optional<std::size_t> limit;
        bool from_memory;
    };
    const Case cases[] = {
        {"", 500, true},
        {"   ", 7, true},
        {"", std::nullopt, true},
        {"acme", 500, true},
        {"ACME 2021", 500, true},
        {"acme 03 gmbh 2022", 500, true},
        {"job12", 500, true},
        {"delivery", 20, true},
        {"delivery note 3", 500, true},
        {"invoice", 1, true},
        {"invoice", 0, true},
        {"Müller", 500, true},
        {"MÜLLER", 500, true},    // only ASCII letters compare without case
        {"ü", 500, true},
        {"a", 500, true},         // shorter than a trigram
        {"20", 500, true},
        {"sorted/acme 1", 500, true},
        {"/srv/archive", 30, true},  // in every path
        {"pdf", std::nullopt, true},
        {"no such document", 500, true},
        {"zzz", 500, true},
        {"a b c d e f g h i j k l zzz", 500, true},  // the 13th word is ignored
        {"Job1_Invoice2", 500, false},               // "_" is a LIKE wildcard: the store answers
        {"100%", 500, false},
        {"invoice_6", 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("\"{}\" limit {}", c.text, c.limit ? std::to_string(*c.limit) : "none"));
        const auto expected = search_archive(db.database(), c.text, c.limit);
        const auto answer = cache.search(c.text, c.limit);
        EXPECT_EQ(paths_of(answer.rows), paths_of(expected));
        EXPECT_EQ(answer.rows, expected);
        EXPECT_EQ(answer.from_memory, c.from_memory);
    }
    // The table covers what it is meant to: hits, misses, and the supplementary rule.
    EXPECT_GT(search_archive(db.database(), "acme", 500).size(), 200u);
    EXPECT_TRUE(search_archive(db.database(), "zzz", 500).empty());
    EXPECT_EQ(search_archive(db.database(), "Müller", 500).size(), 2u);
}

// A change of the stored index by any writer is seen at the next search: the store
// answers (with the change) until the structure is built again, then memory does.
TEST_F(SearchCache, FollowsEveryWriterOfTheStoredIndex) {
    test::TempDir archive;
    const fs::path sorted = archive / "sorted";
    fs::create_directories(sorted / "Fresh Ltd" / "2026" / "05");
    set_settings(db.database(), SettingsMap{{"sorted_path", sorted.string()}});
    ArchiveSearchCache cache(db.database());

    // Not built yet: the store answers and a build starts by itself.
    EXPECT_FALSE(cache.search("acme").from_memory);
    cache.wait_idle();
    EXPECT_TRUE(cache.search("acme").from_memory);

    // A path refresh adds a row.
    const fs::path pdf = sorted / "Fresh Ltd" / "2026" / "05" / "Job9_Invoice9.pdf";
    std::ofstream(pdf) << "%PDF-1.4\n";
    update_archive_paths(db.database(), {pdf});
    auto answer = cache.search("fresh");
    EXPECT_FALSE(answer.from_memory);
    ASSERT_EQ(answer.rows.size(), 1u);
    cache.wait_idle();
    answer = cache.search("fresh");
    EXPECT_TRUE(answer.from_memory);
    EXPECT_EQ(answer.rows, search_archive(db.database(), "fresh"));

    // A refresh that rewrites the same row (new size) counts as a change too.
    std::ofstream(pdf, std::ios::app) << "more bytes\n";
    update_archive_paths(db.database(), {pdf});
    answer = cache.search("fresh");
    EXPECT_FALSE(answer.from_memory);
    EXPECT_EQ(answer.rows, search_archive(db.database(), "fresh"));
    cache.wait_idle();

    // A refresh that finds nothing new changes nothing, and memory keeps answering.
    update_archive_paths(db.database(), {sorted / "outside.txt"});
    EXPECT_TRUE(cache.search("fresh").from_memory);

    // A removed PDF loses its row.
    fs::remove(pdf);
    update_archive_paths(db.database(), {pdf});
    answer = cache.search("fresh");
    EXPECT_TRUE(answer.rows.empty());
    cache.wait_idle();
    EXPECT_TRUE(cache.search("fresh").from_memory);
    EXPECT_TRUE(cache.search("fresh").rows.empty());

    // A full replacement.
    replace_archive_index(db.database(), {record("Other/2024/01", "Job1_Invoice1.pdf", "2024-01-01T00:00:00+00:00")});
    answer = cache.search("");
    EXPECT_FALSE(answer.from_memory);
    EXPECT_EQ(paths_of(answer.rows), paths_of(search_archive(db.database(), "")));
    cache.wait_idle();
    answer = cache.search("acme");
    EXPECT_TRUE(answer.from_memory);
    EXPECT_TRUE(answer.rows.empty());
}

TEST_F(SearchCache, EmptyIndexAndIndexNeverBuilt) {
    test::TestDatabase empty;
    ArchiveSearchCache cache(empty.database());
    cache.rebuild();
    EXPECT_TRUE(cache.search("").rows.empty());
    EXPECT_TRUE(cache.search("acme").rows.empty());
    EXPECT_TRUE(cache.search("acme").from_memory);
}

}  // namespace
}  // namespace ravlo
