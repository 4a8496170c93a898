/*
 * Checks the archive's document index and the records kept beside it, against a test database and,
 * where needed, real files. Rows enter the index as a whole list through replace_archive_index()
 * or file by file through update_archive_paths(), and the tests require both ways to agree on what
 * a PDF's row looks like. The refresh by path takes the archive folder from the stored sorted_path
 * setting, so tests that expect it to find files store that first. Search hides some rows, so
 * several tests read the tables directly. The last tests cover ignored folder pairs and filing
 * records, which in turn refresh the index.
 */
#include "engine/archive/database_index.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/store/database_accounts.h"
#include "support/errors.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "support/json_text.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Builds a record without a file on disk; the size is fixed at 10. The folder is split into its
// parts, so "ACME/2024/05" gives three, which become customer, year and month. An empty folder
// gives no parts and puts the file directly below the root.
ArchiveRecord record(std::string folder, std::string name, std::string modified_at) {
    fs::path path = fs::path("/archive/sorted") / folder / name;
    std::vector<std::string> folders;
    for (const auto& part : fs::path(folder)) folders.push_back(part.string());
    return archive_record(path, folders, 10, std::move(modified_at));
}

// Keeps the order of the rows, so comparing the names checks the sorting as well.
std::vector<std::string> names_of(const std::vector<ArchiveIndexRow>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.filename);
    return names;
}

class IndexStore : public ::testing::Test {
protected:
    // Several tests install a fixed clock, which lives outside the fixture and would otherwise
    // carry over into the next test.
    void TearDown() override { set_clock(nullptr); }

    std::int64_t row_count() {
        // COUNT(*) gives exactly one row even for an empty table, so the result can be used
        // without a check.
        return db->run([](Connection& c) { return c.query_one("SELECT COUNT(*) AS n FROM archive_documents"); })
            ->integer("n");
    }
    // Every stored row (the search would hide supplementary rows beside a Set).
    std::vector<ArchiveIndexRow> all_rows() {
        auto rows = db->run([](Connection& c) { return c.query("SELECT * FROM archive_documents ORDER BY id"); });
        std::vector<ArchiveIndexRow> out;
        for (const auto& row : rows) {
            // Copied field by field: a column added to ArchiveIndexRow has to be added here too,
            // or tests would see its default value.
            ArchiveIndexRow r;
            r.id = row.integer("id");
            r.path = row.text("path");
            r.filename = row.text("filename");
            r.customer = row.text("customer");
            r.year = row.text("year");
            r.month = row.text("month");
            r.job_number = row.text("job_number");
            r.invoice_number = row.text("invoice_number");
            r.modified_at = row.text("modified_at");
            r.document_type = row.text("document_type");
            r.size_bytes = row.integer("size_bytes");
            r.accessible = row.integer("accessible");
            r.indexed_at = row.text("indexed_at");
            out.push_back(r);
        }
        return out;
    }

    test::TestDatabase db;
};

TEST_F(IndexStore, SearchTermsOrderAndArchivedSetPreference) {
    // delivery note.pdf is the newest row but shares its folder with Job12, and beta letter.pdf
    // shares one with Job7, so both are hidden when their Set is found too. top.pdf is
    // supplementary as well but has no Set beside it and stays.
    replace_archive_index(db.database(),
                          {record("ACME/2024/05", "Job12_Invoice34.pdf", "2024-05-03T10:00:00+00:00"),
                           record("ACME/2024/05", "delivery note.pdf", "2024-05-04T10:00:00+00:00"),
                           record("acme/2023/01", "Job1_Invoice2.pdf", "2023-01-01T10:00:00+00:00"),
                           record("Beta/2024/05", "Job7_Invoice8.pdf", "2024-05-02T10:00:00+00:00"),
                           record("Beta/2024/05", "beta letter.pdf", "2024-05-01T10:00:00+00:00"),
                           record("", "top.pdf", "2024-05-01T10:00:00+00:00")});

    // Empty text: newest first, less the supplementary PDF beside a fetched archived Set.
    EXPECT_EQ(names_of(search_archive(db.database(), "  ")),
              (std::vector<std::string>{"Job12_Invoice34.pdf", "Job7_Invoice8.pdf", "top.pdf", "Job1_Invoice2.pdf"}));
    // Equal times order by path without ASCII case: "/archive/sorted/Beta..." before "/archive/sorted/top.pdf".
    // A limit cuts before the preference rule: the delivery note stays when its Set is beyond the limit.
    EXPECT_EQ(names_of(search_archive(db.database(), "", 1)), std::vector<std::string>{"delivery note.pdf"});

    // Two words: both must match some field, ASCII case ignored.
    EXPECT_EQ(names_of(search_archive(db.database(), "acme 2024")), std::vector<std::string>{"Job12_Invoice34.pdf"});
    // The customer is stored as "acme" here, so the match depends on ignoring case.
    EXPECT_EQ(names_of(search_archive(db.database(), "ACME 2023")), std::vector<std::string>{"Job1_Invoice2.pdf"});
    // Only the delivery note matches: it is shown.
    EXPECT_EQ(names_of(search_archive(db.database(), "delivery")), std::vector<std::string>{"delivery note.pdf"});
    // The words may come in another order than in the path, and each may match a different field.
    EXPECT_EQ(names_of(search_archive(db.database(), "letter beta")), std::vector<std::string>{"beta letter.pdf"});

    // Thirteen words: the 13th is ignored.
    std::string twelve = "acme acme acme acme acme acme acme acme acme acme acme 2023";
    // "zzz" matches nothing, so finding a row shows that it was dropped. The 12th word, 2023,
    // still counts, or Job12 would be found as well.
    EXPECT_EQ(names_of(search_archive(db.database(), twelve + " zzz")), std::vector<std::string>{"Job1_Invoice2.pdf"});
    EXPECT_TRUE(search_archive(db.database(), "acme zzz").empty());

    // Terms are bound, never part of the statement; '%' and '_' act as LIKE wildcards.
    EXPECT_TRUE(search_archive(db.database(), "'; DROP TABLE archive_documents; --").empty());
    // Shows that the table still exists with its six rows after the search for SQL text.
    EXPECT_EQ(row_count(), 6);
    EXPECT_EQ(names_of(search_archive(db.database(), "Job1_Invoice2")), std::vector<std::string>{"Job1_Invoice2.pdf"});

    auto rows = search_archive(db.database(), "Job7");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].customer, "Beta");
    EXPECT_EQ(rows[0].year, "2024");
    EXPECT_EQ(rows[0].month, "05");
    EXPECT_EQ(rows[0].job_number, "7");
    EXPECT_EQ(rows[0].invoice_number, "8");
    EXPECT_EQ(rows[0].document_type, "Archived set");
    EXPECT_EQ(rows[0].accessible, 1);
    // One JSON member for each of the 13 fields that all_rows() fills.
    OJson json = rows[0];
    EXPECT_EQ(json.size(), 13u);
}

// The search decides each term as SQLite's LIKE '%term%' over the seven fields would.
TEST_F(IndexStore, SearchAgreesWithLikeOverEveryField) {
    // Umlauts appear in both letter cases because LIKE folds ASCII letters only: "müller" has to
    // find "Müller GmbH", where just the M differs, but not "MÜLLER", where the Ü differs too.
    replace_archive_index(db.database(),
                          {record("Müller GmbH/2024/März", "Job1_InvoiceÄB-1.pdf", "2024-03-01T00:00:00+00:00"),
                           record("MÜLLER/2024/05", "Job2_Invoiceab-2.pdf", "2024-05-01T00:00:00+00:00"),
                           record("acme/2024/05", "Job3_Invoice3.pdf", "2024-05-02T00:00:00+00:00"),
                           record("Acme Ltd/2023/12", "letter.PDF", "2023-12-01T00:00:00+00:00")});
    // Written by hand to get NULL fields. LIKE on NULL gives NULL, which must count as no match
    // without spoiling the other fields of the OR. The invoice number is repeated in the path,
    // because the search looks at the path first.
    db->run([](Connection& c) {
        c.execute("INSERT INTO archive_documents (path, filename, customer, year, month, job_number, invoice_number, "
                  "document_type, size_bytes, modified_at, accessible, indexed_at) VALUES "
                  "('/elsewhere/ZED-9/x.pdf', 'x.pdf', NULL, NULL, NULL, NULL, 'ZED-9', 'Supplementary', 1, "
                  "'2022-01-01T00:00:00+00:00', 1, 'x')");
    });
    // Covers words of one or two letters, wildcards inside a word and alone, text found only in
    // the path, such as "sorted", and a word that matches nothing.
    const char* queries[] = {"acme",       "ACME 2024", "müller",  "MÜLLER",  "Müller gmbh", "äb",     "ÄB",
                             "ab-",        "zed-9",     "z",       "März",    "MÄRZ",        "pdf",    "Job1 2024",
                             "job%2024",   "Job_",      "%",       "_",       "/",           "sorted", "nothing",
                             "2024 05 acme job3_invoice3"};
    for (const char* query : queries) {
        auto terms = std::vector<std::string>{};
        // Empty words have to go, since an empty term would become "%%" and match any text.
        for (auto& word : split(query, " ")) if (!word.empty()) terms.push_back(word);
        std::vector<SqlValue> params;
        // The reference: the plain LIKE statement, one parameter per field.
        std::string sql = "SELECT id FROM archive_documents WHERE 1";
        // Each term adds one bracket of seven comparisons joined by OR, and the brackets are
        // joined by AND; "ACME 2024" gives two brackets and 14 parameters. Starting from "WHERE 1"
        // lets the first term be added like the rest.
        for (const auto& term : terms) {
            sql += " AND (";
            const char* fields[] = {"customer", "year", "month", "job_number", "invoice_number", "filename", "path"};
            for (int f = 0; f < 7; ++f) {
                if (f) sql += " OR ";
                sql += std::string(fields[f]) + " LIKE ?";
                params.emplace_back("%" + term + "%");
            }
            sql += ")";
        }
        auto expected_rows = db->run([&](Connection& c) { return c.query(sql, params); });
        // Compared as sets of ids, because the reference statement has no ORDER BY; the order is
        // tested above.
        std::set<std::int64_t> expected;
        for (const auto& row : expected_rows) expected.insert(row.integer("id"));
        std::set<std::int64_t> actual;
        // Searched without a limit, as the reference has none either.
        for (const auto& row : search_archive(db.database(), query, std::nullopt)) actual.insert(row.id);
        // (No supplementary row here shares a folder with a Set, so none is hidden.)
        EXPECT_EQ(actual, expected) << query;
    }
}

// The search tests a row's path before its other fields, so every searched field of a
// row that the scan or the path refresh writes must be a part of its path.
TEST_F(IndexStore, EverySearchedFieldIsPartOfThePath) {
    test::TempDir archive;
    auto sorted = archive.path() / "sorted";
    // The four files differ in depth: a complete Set, a PDF in folders below its documents folder,
    // one with a customer folder only, and one directly below the root.
    archive.write("sorted/Acme Ltd/2024/05/Job12_InvoiceINV-34.pdf", "pdf");
    archive.write("sorted/Acme Ltd/2024/05/Job12_InvoiceINV-34_Documents/deep/note.PDF", "pdf");
    archive.write("sorted/Beta/top.pdf", "pdf");
    archive.write("sorted/loose.pdf", "pdf");
    TextMap settings{{"sorted_path", sorted.string()}};
    replace_archive_index(db.database(), build_archive_index(settings));
    // The scan was handed its settings as an argument, but the refresh reads them from the
    // database, so they have to be stored before it runs.
    set_settings(db.database(), SettingsMap{{"sorted_path", sorted.string()}});
    // The month folder is a word here, and the stored month has to remain a piece of the path's
    // own text for the search to find it.
    archive.write("sorted/Gamma/2025/January/Job1_Invoice2.pdf", "pdf");
    update_archive_paths(db.database(), {sorted / "Gamma" / "2025" / "January" / "Job1_Invoice2.pdf"});
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) {
        // A field that is empty, such as the customer of loose.pdf, passes, since an empty text is
        // found at position 0.
        for (const auto* field : {&row.customer, &row.year, &row.month, &row.job_number, &row.invoice_number,
                                  &row.filename}) {
            EXPECT_NE(row.path.find(*field), std::string::npos) << row.path << " / " << *field;
        }
        // The filename and each word of the customer are terms that must match, so the row has to
        // be reachable through its own fields.
        EXPECT_EQ(search_archive(db.database(), row.filename + " " + row.customer, std::nullopt).empty(), false)
            << row.path;
    }
}

TEST_F(IndexStore, ReplaceAndStatus) {
    // Before the first build the status is the default one rather than an error.
    EXPECT_EQ(archive_index_status(db.database()), ArchiveIndexStatus{});
    OJson json = archive_index_status(db.database());
    // ordered_json compares members in sequence, so this fixes their order as well as their
    // values.
    EXPECT_EQ(json, (OJson{{"completed_at", nullptr}, {"item_count", 0}, {"error", nullptr}}));

    auto first = record("A", "Job1_Invoice1.pdf", "2024-01-01T00:00:00+00:00");
    auto duplicate = first;
    // Same path but another size, which makes it visible which of the two records was stored.
    duplicate.size_bytes = 999;
    auto unavailable = record("A", "broken.pdf", "2024-01-02T00:00:00+00:00");
    unavailable.document_type = "Unavailable";
    unavailable.accessible = false;
    set_clock([] { return TimePoint(std::chrono::seconds(1'700'000'000)); });
    replace_archive_index(db.database(), {first, duplicate, unavailable});
    auto status = archive_index_status(db.database());
    EXPECT_EQ(status.completed_at, iso_utc(TimePoint(std::chrono::seconds(1'700'000'000))));
    // Counts the records handed over, the duplicate included, although only two rows are stored.
    EXPECT_EQ(status.item_count, 3);
    EXPECT_FALSE(status.error.has_value());
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 2u);
    auto by_name = [&](const std::string& name) {
        // Dereferences the result unchecked, so it may only be asked for names that are in the
        // table.
        return *std::find_if(rows.begin(), rows.end(), [&](const ArchiveIndexRow& r) { return r.filename == name; });
    };
    EXPECT_EQ(by_name("Job1_Invoice1.pdf").size_bytes, 10);  // the first of two records wins
    EXPECT_EQ(by_name("broken.pdf").accessible, 0);
    // The rows of a replacement carry the same time as its completion.
    EXPECT_EQ(by_name("broken.pdf").indexed_at, *status.completed_at);

    // A replacement without a start time drops everything else.
    replace_archive_index(db.database(), {record("B", "x.pdf", "2024-01-01T00:00:00+00:00")});
    EXPECT_EQ(names_of(all_rows()), std::vector<std::string>{"x.pdf"});
    // An empty list is a valid replacement: it clears the table and sets the count to 0.
    replace_archive_index(db.database(), {});
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(archive_index_status(db.database()).item_count, 0);
}

TEST_F(IndexStore, ReplaceWithScanStartKeepsNewerRefreshes) {
    test::TempDir archive;
    auto sorted = archive.path() / "sorted";
    set_settings(db.database(), SettingsMap{{"sorted_path", sorted.string()}});
    auto refreshed = archive.write("sorted/ACME/2024/05/Job1_Invoice2.pdf", "fresh bytes");

    // The clock tells the story in seconds: old index at 1000, scan start at 2000, refresh at
    // 3000, scan result stored at 4000. A row indexed before 2000 is dropped, like gone.pdf, and
    // one indexed after it is kept.
    set_clock([] { return TimePoint(std::chrono::seconds(1'000)); });
    replace_archive_index(db.database(), {record("old", "gone.pdf", "2020-01-01T00:00:00+00:00")});
    std::string scan_started = iso_utc(TimePoint(std::chrono::seconds(2'000)));
    set_clock([] { return TimePoint(std::chrono::seconds(3'000)); });
    update_archive_paths(db.database(), {refreshed});  // written while the scan ran

    // The same path as the refreshed file but with size 1 and an old time, as a scan would report
    // that had read the file before it was rewritten.
    ArchiveRecord stale_scan = archive_record(fs::path(sorted) / "ACME" / "2024" / "05" / "Job1_Invoice2.pdf",
                                              {"ACME", "2024", "05"}, 1, "2000-01-01T00:00:00+00:00");
    set_clock([] { return TimePoint(std::chrono::seconds(4'000)); });
    replace_archive_index(db.database(), {stale_scan, record("new", "found.pdf", "2024-01-01T00:00:00+00:00")},
                          scan_started);
    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 2u);
    auto kept = *std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.filename == "Job1_Invoice2.pdf"; });
    EXPECT_EQ(kept.size_bytes, 11);  // the refresh's data, not the scan's
    // The kept row also keeps its own time and is not moved to 4000, so it still shows when its
    // data was read.
    EXPECT_EQ(kept.indexed_at, iso_utc(TimePoint(std::chrono::seconds(3'000))));
    EXPECT_EQ(archive_index_status(db.database()).item_count, 2);
}

TEST_F(IndexStore, PathRefresh) {
    test::TempDir archive;
    auto real_sorted = archive.path() / "nas" / "sorted";
    fs::create_directories(real_sorted);
    auto share = archive.path() / "share";  // the configured form reaches the folder through a link
    fs::create_directory_symlink(real_sorted, share);
    set_settings(db.database(), SettingsMap{{"sorted_path", share.string()}});

    auto set = archive.write("nas/sorted/ACME/2024/05/Job1_Invoice2.pdf", "abc");
    auto top = archive.write("nas/sorted/top.PDF", "t");
    auto text = archive.write("nas/sorted/ACME/notes.txt", "n");
    auto outside = archive.write("elsewhere/Job3_Invoice4.pdf", "o");
    auto sibling = archive.write("nas/sorted-old/Job5_Invoice6.pdf", "o");
    // Two of the six paths get a row. "sorted-old" begins with the same text as the archive
    // folder, so a plain comparison of prefixes would wrongly accept it; the empty path is passed
    // over without an error.
    update_archive_paths(db.database(), {set, top, text, outside, sibling, fs::path()});

    auto rows = all_rows();
    ASSERT_EQ(rows.size(), 2u);
    auto row_for = [&](const std::string& name) {
        return *std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.filename == name; });
    };
    auto set_row = row_for("Job1_Invoice2.pdf");
    // Files were given by their real path, but the row holds the form with the configured link.
    // Storing paths as given would allow two rows for one PDF.
    EXPECT_EQ(set_row.path, (share / "ACME" / "2024" / "05" / "Job1_Invoice2.pdf").string());
    EXPECT_EQ(set_row.customer, "ACME");
    EXPECT_EQ(set_row.year, "2024");
    EXPECT_EQ(set_row.month, "05");
    EXPECT_EQ(set_row.job_number, "1");
    EXPECT_EQ(set_row.invoice_number, "2");
    EXPECT_EQ(set_row.document_type, "Archived set");
    EXPECT_EQ(set_row.size_bytes, 3);
    EXPECT_EQ(set_row.modified_at, file_mtime_text(set));
    auto top_row = row_for("top.PDF");
    // No folder lies between the root and this file, so there is nothing to take a customer or
    // year from.
    EXPECT_EQ(top_row.customer, "");
    EXPECT_EQ(top_row.year, "");
    EXPECT_EQ(top_row.document_type, "Supplementary");

    // The full scan's form and the refresh's form agree: one row per PDF, whichever
    // form of the folder the caller used.
    TextMap settings{{"sorted_path", share.string()}};
    replace_archive_index(db.database(), build_archive_index(settings));
    EXPECT_EQ(row_count(), 2);
    { std::ofstream(set, std::ios::app) << "more"; }
    // Refreshed once through the link and once by the real path; both must land on the same row.
    // Its size is then 3 + 4 = 7 bytes.
    update_archive_paths(db.database(), {share / "ACME" / "2024" / "05" / "Job1_Invoice2.pdf"});
    update_archive_paths(db.database(), {set});
    EXPECT_EQ(row_count(), 2);
    EXPECT_EQ(search_archive(db.database(), "Job1_Invoice2")[0].size_bytes, 7);

    // A deleted PDF loses its row and is no longer found.
    fs::remove(set);
    update_archive_paths(db.database(), {set});
    EXPECT_TRUE(search_archive(db.database(), "Job1").empty());
    // The row that is left belongs to top.PDF, which the refresh was not asked about.
    EXPECT_EQ(row_count(), 1);

    // A folder standing where the PDF was is no document either (the scan skips it too).
    fs::create_directories(set);
    update_archive_paths(db.database(), {set});
    EXPECT_EQ(row_count(), 1);
    // The check above began without a row, so it showed only that a folder adds none. Now the PDF
    // is put back and indexed first, which shows that a folder in its place also removes an
    // existing row.
    fs::remove(set);
    archive.write("nas/sorted/ACME/2024/05/Job1_Invoice2.pdf", "abc");
    update_archive_paths(db.database(), {set});
    EXPECT_EQ(row_count(), 2);
    fs::remove(set);
    fs::create_directories(set);
    update_archive_paths(db.database(), {set});
    EXPECT_EQ(row_count(), 1);
}

TEST_F(IndexStore, PathRefreshFailureStoresNothing) {
    test::TempDir archive;
    auto sorted = archive.path() / "sorted";
    set_settings(db.database(), SettingsMap{{"sorted_path", sorted.string()}});
    auto good = archive.write("sorted/A/good.pdf", "g");
    // Resolving such a link fails with an error, which is different from a missing file; a missing
    // file would just lose its row.
    fs::create_symlink(sorted / "A" / "loop.pdf", sorted / "A" / "loop.pdf");  // a link to itself
    // The good file comes first in the list, so storing paths one by one would leave its row
    // behind.
    EXPECT_ANY_THROW(update_archive_paths(db.database(), {good, sorted / "A" / "loop.pdf"}));
    EXPECT_EQ(row_count(), 0);
}

TEST_F(IndexStore, PathRefreshWithoutSortedSettingDoesNothing) {
    test::TempDir archive;
    auto pdf = archive.write("x/Job1_Invoice2.pdf", "x");
    // No sorted_path was stored, so there is no archive folder to compare with, and the call
    // returns without an error.
    update_archive_paths(db.database(), {pdf});
    EXPECT_EQ(row_count(), 0);
}

TEST_F(IndexStore, IgnoredFolderPairs) {
    EXPECT_TRUE(folder_similarity_ignores(db.database()).empty());
    // Returns how many pairs were newly stored; the blanks around the first name are trimmed off.
    EXPECT_EQ(ignore_folder_similarities(db.database(), {{" Acme Ltd ", "Acme Limited"}}, "anna"), 1);
    // The key joins the folded names in sorted order, "acme limited" before "acme ltd" because i
    // comes before t, so a swapped pair gives the same key. The NUL is added as a character, since
    // a literal would end there when converted to a string.
    std::string key = std::string("acme limited") + '\0' + "acme ltd";
    EXPECT_EQ(similarity_pair_key("Acme Ltd", "ACME LIMITED"), key);
    EXPECT_EQ(folder_similarity_ignores(db.database()), std::set<std::string>{key});

    // Swapped, or in other letter case: already stored.
    EXPECT_EQ(ignore_folder_similarities(db.database(), {{"ACME LIMITED", "acme ltd"}}, "bob"), 0);
    // One pair given twice in a call counts once; Unicode folding (ß -> ss) makes the key.
    EXPECT_EQ(ignore_folder_similarities(db.database(), {{"Straße", "Strasse GmbH"}, {"STRASSE GMBH", "strasse"}}, "bob"),
              1);
    // The Acme pair and the Strasse pair, the second stored once although it was given in two
    // spellings.
    EXPECT_EQ(folder_similarity_ignores(db.database()).size(), 2u);

    // The stored names are the trimmed names as given; the key keeps its NUL.
    auto row = db->run([](Connection& c) {
        return c.query_one("SELECT pair_key, folder_a, folder_b, ignored_by, length(pair_key) AS n "
                           "FROM folder_similarity_ignores WHERE folder_a = 'Acme Ltd'");
    });
    ASSERT_TRUE(row.has_value());
    // The names keep the order in which they were given, Ltd before Limited, whereas the key has
    // them the other way round.
    EXPECT_EQ(row->text("folder_b"), "Acme Limited");
    EXPECT_EQ(row->text("ignored_by"), "anna");
    EXPECT_EQ(row->text("pair_key"), key);

    // An invalid pair anywhere in the call stores nothing.
    for (const auto& bad : std::vector<FolderPair>{{"", "B"}, {"A", "  "}, {"Same", "SAME"}}) {
        // The valid pair stands before the bad one, so it would show up in the count below if
        // pairs were stored as they are read. A name of blanks is empty once trimmed, and "Same"
        // and "SAME" fold to one name.
        try {
            ignore_folder_similarities(db.database(), {{"New One", "New Two"}, bad}, "anna");
            ADD_FAILURE() << bad.folder_a;
        } catch (const InputError& error) {
            EXPECT_STREQ(error.what(), "Choose a valid folder similarity pair");
        }
    }
    EXPECT_EQ(folder_similarity_ignores(db.database()).size(), 2u);
}

// A filing result with each member that record_attention_resolution() requires, plus the area and
// checksum that the checksum map reads. All five parameters are strings, so the compiler does not
// notice when two are swapped.
OJson filing(std::string operation_id, std::string completed_at, std::string area, std::string checksum,
             std::string destination) {
    return OJson{{"operation_id", operation_id},
                 {"completed_at", completed_at},
                 {"action", "supplementary"},
                 {"source_path", "/archive/follow_up/in.pdf"},
                 {"target_path", ""},
                 {"destination_path", destination},
                 {"recovery_folder", "/archive/recovery/" + operation_id},
                 {"source_area", area},
                 {"source_checksum", checksum}};
}

TEST_F(IndexStore, FilingRecordsAndChecksums) {
    test::TempDir archive;
    auto sorted = archive.path() / "sorted";
    set_settings(db.database(), SettingsMap{{"sorted_path", sorted.string()}});
    // Target and destination are real files, because recording the filing also refreshes their
    // rows in the index.
    auto target = archive.write("sorted/ACME/2024/05/Job1_Invoice2.pdf", "set");
    auto destination = archive.write("sorted/ACME/2024/05/Job1_Invoice2_Documents/letter.pdf", "letter");

    OJson result = filing("op-1", "2024-05-01T10:00:00+00:00", "follow_up", "aaa", destination.string());
    result["action"] = "append";
    result["target_path"] = target.string();
    result["page_order"] = "after";
    result["pages_added"] = 2;
    // The non-ASCII letter makes the escaping in the stored JSON visible.
    result["note"] = "Zoë";
    auto answer = record_attention_resolution(db.database(), "anna", result);
    EXPECT_GT(answer["id"].get<std::int64_t>(), 0);
    // The answer puts id and username in front and then repeats the members of the result
    // unchanged.
    EXPECT_EQ(answer.begin().key(), "id");
    EXPECT_EQ(std::next(answer.begin()).key(), "username");
    EXPECT_EQ(answer["username"], "anna");
    for (auto it = result.begin(); it != result.end(); ++it) EXPECT_EQ(answer[it.key()], it.value()) << it.key();

    auto row = db->run([](Connection& c) { return c.query_one("SELECT * FROM attention_resolutions"); });
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->text("occurred_at"), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(row->text("page_order"), "after");
    EXPECT_EQ(row->integer("pages_added"), 2);
    // Holds the result as it was passed in, with sorted keys and without the id and username of
    // the answer.
    EXPECT_EQ(row->text("details_json"), json_text(result, JsonStyle::Sorted));
    // The stored text is pure ASCII: the letter ë appears as an escape of six characters.
    EXPECT_NE(row->text("details_json").find("Zo\\u00eb"), std::string::npos);
    // The index knows both files now.
    auto names = names_of(search_archive(db.database(), "ACME", std::nullopt));
    // Search sorts by modification time, and these files were written moments apart, so the names
    // are sorted for a stable comparison. The letter is not hidden by the Set, as it lies in a
    // folder of its own.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Job1_Invoice2.pdf", "letter.pdf"}));
}

TEST_F(IndexStore, ChecksumMap) {
    // The first two filings share a checksum, and the later one has to win. The third comes from
    // the area "attention" and the fourth has an empty checksum, so neither gets an entry.
    record_attention_resolution(db.database(), "anna", filing("op-1", "2024-01-01T00:00:00+00:00", "waiting", "aaa", "/d/old.pdf"));
    record_attention_resolution(db.database(), "anna", filing("op-2", "2024-02-01T00:00:00+00:00", "follow_up", "aaa", "/d/new.pdf"));
    record_attention_resolution(db.database(), "anna", filing("op-3", "2024-03-01T00:00:00+00:00", "attention", "bbb", "/d/att.pdf"));
    record_attention_resolution(db.database(), "anna", filing("op-4", "2024-03-01T00:00:00+00:00", "waiting", "", "/d/none.pdf"));
    auto no_time = filing("op-5", "2024-04-01T00:00:00+00:00", "waiting", "ccc", "/d/c.pdf");
    record_attention_resolution(db.database(), "anna", no_time);
    // Rewrites one record so that its details lack a completion time and adds one whose details
    // are not JSON. The first must still count, and the second must be passed over without failing
    // the whole map.
    db->run([](Connection& c) {
        c.execute("UPDATE attention_resolutions SET details_json = '{\"source_area\": \"waiting\", \"source_checksum\": \"ccc\"}' "
                  "WHERE operation_id = 'op-5'");
        c.execute("INSERT INTO attention_resolutions (operation_id, occurred_at, username, action, source_path, "
                  "target_path, destination_path, recovery_folder, details_json) VALUES "
                  "('op-6', 'x', 'u', 'append', 's', 't', '/d/broken.pdf', 'r', 'not json')");
    });
    auto map = completed_follow_up_checksums(db.database());
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("aaa"), (FiledChecksum{"/d/new.pdf", "2024-02-01T00:00:00+00:00"}));
    // The destination comes from the table's column, as the rewritten details have none. The time
    // is read from the details and is therefore empty, although occurred_at still holds one.
    EXPECT_EQ(map.at("ccc"), (FiledChecksum{"/d/c.pdf", ""}));
    EXPECT_EQ(map.count("bbb"), 0u);
}

TEST_F(IndexStore, FilingFailuresStoreNothing) {
    auto count = [&] {
        return db->run([](Connection& c) { return c.query_one("SELECT COUNT(*) AS n FROM attention_resolutions"); })
            ->integer("n");
    };
    // The seven members a filing cannot do without, each tried once missing and once null. An
    // empty text is accepted, as filing() leaves target_path empty.
    for (const char* member : {"operation_id", "completed_at", "action", "source_path", "target_path",
                               "destination_path", "recovery_folder"}) {
        auto result = filing("op-x", "t", "waiting", "a", "/d.pdf");
        result.erase(member);
        EXPECT_THROW(record_attention_resolution(db.database(), "anna", result), InputError) << member;
        // A null member is no value either (it would otherwise be stored as an empty text).
        result = filing("op-x", "t", "waiting", "a", "/d.pdf");
        result[member] = nullptr;
        EXPECT_THROW(record_attention_resolution(db.database(), "anna", result), InputError) << member;
    }
    EXPECT_EQ(count(), 0);
    record_attention_resolution(db.database(), "anna", filing("op-1", "t", "waiting", "a", "/d.pdf"));
    // The operation id can be used only once, even with another checksum and destination. The
    // error is the database's own, not the InputError of the member check.
    EXPECT_THROW(record_attention_resolution(db.database(), "anna", filing("op-1", "t", "waiting", "b", "/e.pdf")),
                 SqliteError);
    auto bad_action = filing("op-2", "t", "waiting", "a", "/d.pdf");
    // An unknown action also passes the member check and is refused by the database.
    bad_action["action"] = "move";
    EXPECT_THROW(record_attention_resolution(db.database(), "anna", bad_action), SqliteError);
    EXPECT_EQ(count(), 1);
}

TEST_F(IndexStore, FailedIndexRefreshIsAuditedAndTheFilingStays) {
    test::TempDir archive;
    auto sorted = archive.path() / "sorted";
    set_settings(db.database(), SettingsMap{{"sorted_path", sorted.string()}});
    fs::create_directories(sorted / "A");
    // A link to itself makes the refresh of this destination fail, as in the path refresh test
    // above.
    fs::create_symlink(sorted / "A" / "loop.pdf", sorted / "A" / "loop.pdf");
    // The filing is already done at this point, so the call returns its answer and does not pass
    // the index error on.
    auto answer = record_attention_resolution(
        db.database(), "anna", filing("op-1", "t", "follow_up", "a", (sorted / "A" / "loop.pdf").string()));
    EXPECT_EQ(answer["operation_id"], "op-1");
    auto events = list_audit_events(db.database());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].category, "archive");
    EXPECT_EQ(events[0].action, "Update Search Index");
    EXPECT_EQ(events[0].result, "failed");
    // The event names no user: the failed refresh is not put down to anna, who did the filing.
    EXPECT_FALSE(events[0].username.has_value());
    EXPECT_TRUE(events[0].details.contains("error"));
    // Only checked to be present, since its wording depends on the system.
    EXPECT_FALSE(events[0].details["error"].get<std::string>().empty());
    // The record itself is stored and takes part in the checksum map like any other.
    EXPECT_EQ(completed_follow_up_checksums(db.database()).count("a"), 1u);
}

}  // namespace
}  // namespace ravlo
