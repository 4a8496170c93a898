/*
 * Runs the archive's lookup functions against real files in a temporary folder and compares what
 * they return with values worked out by hand. Most tests write a small tree, set file times where
 * age or order matters, pass folder locations in a TextMap and then check the records, listing or
 * error that comes back. Times have to be set after the files are written, because writing moves
 * the modification time. The scan, search and folder tests share one fixture tree, so adding a
 * file there can change the expected lists of several tests.
 */
#include "engine/archive/visibility.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/errors.h"
#include "fixtures/temp_dir.h"
#include "support/times.h"
#include "support/unique_fd.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;

// Splits a microsecond count into the seconds and nanoseconds utimensat wants: 1,500,000 becomes 1
// s and 500,000,000 ns. The time should not lie before the epoch, since the remainder would turn
// negative and the call refuses negative nanoseconds.
void set_mtime(const fs::path& path, TimePoint when) {
    auto micros = when.time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(micros / 1000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((micros % 1000000) * 1000);
    // With AT_SYMLINK_NOFOLLOW a link gets the new time itself, not its target. A failed ASSERT
    // here returns from this helper only; the calling test is marked failed but runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The age is counted from the moment of this call, so the file keeps growing older while the test
// runs.
void set_age(const fs::path& path, std::chrono::seconds age) { set_mtime(path, now() - age); }

// Keeps the order and any duplicates, so comparing the result also checks the sequence of the
// records.
std::vector<std::string> names_of(const std::vector<ArchiveRecord>& records) {
    std::vector<std::string> names;
    for (const auto& record : records) names.push_back(record.filename);
    return names;
}

TEST(ArchiveName, Matching) {
    struct Case {
        const char* name;
        std::optional<ArchiveName> expected;
    };
    // The number after "Job" needs at least one character, and the split falls at the first
    // "_Invoice" that allows it. "Job1_InvoiceA_InvoiceB" therefore splits after the 1, while in
    // "Job_Invoice_Invoice2" the first "_Invoice" has nothing before it and becomes the job number
    // itself. Letter case is ignored, but nothing may stand before "Job" or after ".pdf".
    const Case cases[] = {
        {"Job1001_InvoiceINV-7.pdf", ArchiveName{"1001", "INV-7"}},
        {"job5_invoice6.PDF", ArchiveName{"5", "6"}},
        {"Job1_InvoiceA_InvoiceB.pdf", ArchiveName{"1", "A_InvoiceB"}},
        {"Job_Invoice_Invoice2.pdf", ArchiveName{"_Invoice", "2"}},
        {"JobA B_InvoiceC D.pdf", ArchiveName{"A B", "C D"}},
        {"Job1_Invoice.pdf", std::nullopt},
        {"Job_Invoice1.pdf", std::nullopt},
        {"Job1_Invoice2.pdf.txt", std::nullopt},
        {"XJob1_Invoice2.pdf", std::nullopt},
        {"letter.pdf", std::nullopt},
        {"Job1-Invoice2.pdf", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_archive_name(c.name), c.expected) << c.name;
}

TEST(WaitingList, ReadinessAndOrder) {
    test::TempDir root;
    auto scanned = root.path() / "scanned";
    auto fresh = root.write("scanned/fresh.pdf", "%PDF-1.4 fresh");
    auto empty = root.write("scanned/empty.pdf", "");
    auto ready = root.write("scanned/ready.PDF", "%PDF-1.4 ready");
    root.write("scanned/notes.txt", "not a pdf");
    root.write("scanned/.fresh.pdf.ravlo-manual-set.json", "{}");
    fs::create_directories(scanned / "folder.pdf");
    // A link whose target is missing still has to show up in the list, as an error, unlike the
    // folder, the text file and the JSON file, which are left out.
    fs::create_symlink(root.path() / "missing.pdf", scanned / "gone.pdf");
    set_age(fresh, std::chrono::seconds(10));
    // An empty file is not ready however old it is; 50 hours rules out age as the reason.
    set_age(empty, std::chrono::hours(50));
    set_age(ready, std::chrono::seconds(31));

    auto waiting = list_waiting({{"scanned_path", scanned.string()}});
    // Seven entries lie in the folder and four are listed. They come newest first: 10 s, 31 s, 50
    // h, and last the broken link, which has no time to sort by.
    ASSERT_EQ(waiting.size(), 4u);
    EXPECT_EQ(waiting[0].filename, "fresh.pdf");
    EXPECT_EQ(waiting[0].status, "Still being scanned");
    // "%PDF-1.4 fresh" is 8 + 1 + 5 = 14 bytes.
    EXPECT_EQ(waiting[0].size_bytes, 14);
    EXPECT_EQ(waiting[0].path, (scanned / "fresh.pdf").string());
    EXPECT_EQ(waiting[1].filename, "ready.PDF");
    EXPECT_EQ(waiting[1].status, "Ready");
    EXPECT_EQ(waiting[1].modified_at, file_mtime_text(ready));
    EXPECT_EQ(waiting[2].filename, "empty.pdf");
    EXPECT_EQ(waiting[2].status, "Still being scanned");
    EXPECT_EQ(waiting[3].filename, "gone.pdf");
    EXPECT_EQ(waiting[3].status, "Error");
    EXPECT_EQ(waiting[3].size_bytes, 0);
    EXPECT_FALSE(waiting[3].modified_at.has_value());

    // A missing time is written to JSON as null; the key is not dropped.
    nlohmann::ordered_json json = waiting[3];
    EXPECT_TRUE(json["modified_at"].is_null());

    // A file modified "in the future" counts as age 0.
    set_mtime(ready, now() + std::chrono::hours(1));
    EXPECT_EQ(list_waiting({{"scanned_path", scanned.string()}})[0].status, "Still being scanned");

    // A folder that does not exist and a setting that is not there both give an empty list, not an
    // exception. The full scan treats the same two cases as errors.
    EXPECT_TRUE(list_waiting({{"scanned_path", (root.path() / "nope").string()}}).empty());
    EXPECT_TRUE(list_waiting({}).empty());
}

// A scanner that keeps its file open and pauses longer than the age rule: the file is
// not ready while any process has it open for writing; reading it does not count.
TEST(WaitingList, AFileOpenForWritingIsStillBeingScanned) {
    test::TempDir root;
    auto scanned = root.path() / "scanned";
    auto paused = root.write("scanned/paused.pdf", "%PDF-1.4 first pages");
    set_age(paused, std::chrono::minutes(5));
    const TextMap settings{{"scanned_path", scanned.string()}};
    {
        // The descriptor is closed at the end of this block, so the writer below is tested on its
        // own.
        UniqueFd reader(::open(paused.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(list_waiting(settings)[0].status, "Ready");
    }
    {
        UniqueFd writer(::open(paused.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(writer.open());
        // The age is set once more while the writer is open. At five minutes the file is past the
        // age rule, which leaves the open descriptor as the one reason to hold it back.
        set_age(paused, std::chrono::minutes(5));
        EXPECT_EQ(list_waiting(settings)[0].status, "Still being scanned");
    }
    // Closing the writer is enough to make the file ready again; its time has not changed since
    // the check before.
    EXPECT_EQ(list_waiting(settings)[0].status, "Ready");
}

// Holds one archive tree laid out as customer, year, month, with the odd cases mixed in: PDFs at
// the top and directly under a customer, a documents folder beside its set, a lower-case customer
// name and two links. GoogleTest builds a new fixture object for each test, so files a test adds
// or re-dates do not reach the others.
class ArchiveTree : public ::testing::Test {
protected:
    void SetUp() override {
        sorted = root.path() / "sorted";
        root.write("sorted/top.pdf", "t");
        root.write("sorted/readme.txt", "r");
        root.write("sorted/Acme/2026/August/Job1001_InvoiceINV-7.pdf", "a1");
        root.write("sorted/Acme/2026/August/Job1001_InvoiceINV-7_Documents/letter.pdf", "l");
        root.write("sorted/Acme/2026/August/delivery.pdf", "d");
        root.write("sorted/Acme/2026/July/Job0999_InvoiceINV-5.pdf", "a2");
        root.write("sorted/Acme/2025/December/Job0800_InvoiceINV-1.pdf", "a3");
        root.write("sorted/beta Ltd/2026/March/job5_invoice6.PDF", "b1");
        root.write("sorted/beta Ltd/2026/March/scan.pdf", "b2");
        root.write("sorted/Zeta/loose.pdf", "z");
        root.write("outside/2026/secret.pdf", "s");
        // Points out of the archive to a folder with a PDF in it. Scan and search must not bring
        // up secret.pdf through it, and the folder listing shows the link but refuses to open it.
        fs::create_directory_symlink(root.path() / "outside", sorted / "Linked");
        fs::create_symlink(root.path() / "missing.pdf", sorted / "Acme" / "dangling.pdf");
        settings = {{"sorted_path", sorted.string()}};
    }
    test::TempDir root;
    fs::path sorted;
    TextMap settings;
};

TEST_F(ArchiveTree, FullScanRecordsInWalkOrder) {
    auto records = build_archive_index(settings);
    // Within a folder the PDFs come before the sub-folders, and names are ordered without regard
    // to case: delivery.pdf precedes Job1001, and beta Ltd precedes Zeta, where plain byte order
    // would reverse both. The broken link is recorded, while the linked folder is not entered.
    EXPECT_EQ(names_of(records), (std::vector<std::string>{"top.pdf", "dangling.pdf", "Job0800_InvoiceINV-1.pdf",
                                                           "delivery.pdf", "Job1001_InvoiceINV-7.pdf", "letter.pdf",
                                                           "Job0999_InvoiceINV-5.pdf", "job5_invoice6.PDF", "scan.pdf",
                                                           "loose.pdf"}));
    // Returns a copy of the first record with that name. The name must be present, because the
    // iterator is dereferenced without comparing it to the end.
    auto find = [&](const std::string& name) {
        return *std::find_if(records.begin(), records.end(), [&](const ArchiveRecord& r) { return r.filename == name; });
    };
    auto set = find("Job1001_InvoiceINV-7.pdf");
    EXPECT_EQ(set.path, (sorted / "Acme" / "2026" / "August" / "Job1001_InvoiceINV-7.pdf").string());
    EXPECT_EQ(set.customer, "Acme");
    EXPECT_EQ(set.year, "2026");
    EXPECT_EQ(set.month, "August");
    EXPECT_EQ(set.job_number, "1001");
    EXPECT_EQ(set.invoice_number, "INV-7");
    EXPECT_EQ(set.document_type, "Archived set");
    EXPECT_EQ(set.size_bytes, 2);
    EXPECT_EQ(set.modified_at, file_mtime_text(set.path));
    EXPECT_TRUE(set.accessible);

    // Customer, year and month come from the first three folders below sorted, so the extra
    // documents folder does not shift them. The job number comes from the file's own name and
    // stays empty here, although the folder above carries 1001.
    auto letter = find("letter.pdf");
    EXPECT_EQ(letter.document_type, "Supplementary");
    EXPECT_EQ(letter.customer, "Acme");
    EXPECT_EQ(letter.year, "2026");
    EXPECT_EQ(letter.month, "August");
    EXPECT_EQ(letter.job_number, "");

    auto top = find("top.pdf");
    EXPECT_EQ(top.customer, "");
    EXPECT_EQ(top.year, "");
    EXPECT_EQ(top.month, "");

    // Folder levels that a path lacks give empty fields: loose.pdf has a customer but no year, and
    // top.pdf has not even a customer.
    auto loose = find("loose.pdf");
    EXPECT_EQ(loose.customer, "Zeta");
    EXPECT_EQ(loose.year, "");

    auto dangling = find("dangling.pdf");
    EXPECT_EQ(dangling.document_type, "Unavailable");
    EXPECT_FALSE(dangling.accessible);
    EXPECT_EQ(dangling.size_bytes, 0);
    // Even without a reachable target the record carries a time that can be parsed, unlike the
    // waiting list, which leaves it unset.
    EXPECT_TRUE(parse_iso(dangling.modified_at).has_value());

    nlohmann::ordered_json json = set;
    // Counts the members of the JSON form, so adding or removing a field there means changing this
    // number.
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(json["accessible"], true);
}

// Customer folders are walked by several threads; the records must still come in the
// order of one walk, whatever folder finishes first. Folders of very different sizes, in
// mixed letter case, with PDFs beside sub-folders at every level.
TEST(ArchiveScan, ManyCustomerFoldersKeepTheWalkOrder) {
    test::TempDir root;
    const fs::path sorted = root.path() / "sorted";
    std::vector<std::string> expected{"sorted/Root.pdf"};
    root.write("sorted/Root.pdf", "r");
    for (int c = 0; c < 48; ++c) {
        // Upper and lower case alternate, and the two-digit number keeps text order equal to loop
        // order. A case-sensitive sort would put the 24 capital names first and fail the
        // comparison.
        const std::string customer = fmt::format("{}ustomer {:02d}", c % 2 ? 'c' : 'C', c);
        // Large folders early and late, so that a later folder can finish before an earlier one.
        const int months = c % 5 == 0 ? 30 : 1 + c % 3;
        const std::string base = "sorted/" + customer + "/";
        root.write(base + "b.pdf", "b");
        root.write(base + "A.pdf", "a");
        expected.push_back(base + "A.pdf");
        expected.push_back(base + "b.pdf");
        for (int m = 0; m < months; ++m) {
            // The month is padded to two digits for the same reason: without it, 10 would sort
            // before 2.
            const std::string month = fmt::format("{}2026/{:02d}/", base, m + 1);
            root.write(month + fmt::format("Job{}_Invoice{}.pdf", c, m), "s");
            root.write(month + "note.txt", "n");
            expected.push_back(month + fmt::format("Job{}_Invoice{}.pdf", c, m));
        }
    }
    const auto records = build_archive_index({{"sorted_path", sorted.string()}});
    std::vector<std::string> paths;
    // Whole relative paths are compared, since A.pdf and b.pdf occur in each of the 48 folders and
    // a bare name would not reveal a swap.
    for (const auto& record : records) paths.push_back(fs::relative(record.path, root.path()).string());
    EXPECT_EQ(paths, expected);
    for (const auto& record : records) {
        const auto parts = fs::relative(record.path, sorted);
        // Root.pdf has a single path part and belongs to no customer, so it is passed over.
        if (std::distance(parts.begin(), parts.end()) > 1) {
            EXPECT_EQ(record.customer, parts.begin()->string());
        }
    }
}

TEST_F(ArchiveTree, FullScanNeedsTheSortedFolder) {
    // A missing folder and a regular file in its place fail with the same message, which names the
    // configured path.
    for (const auto& path : {(root.path() / "nope").string(), (sorted / "top.pdf").string()}) {
        try {
            build_archive_index({{"sorted_path", path}});
            ADD_FAILURE() << path;
        } catch (const RuntimeFailure& error) {
            EXPECT_EQ(std::string(error.what()), "Archive folder is unavailable: " + path);
        }
    }
    EXPECT_THROW(build_archive_index({}), RuntimeFailure);
}

TEST_F(ArchiveTree, LiveSearchNarrowsToNamedCustomerFolders) {
    // "acme 2026": only folders whose name holds a term; every hit holds both terms.
    auto hits = search_archive_live(settings, "acme 2026");
    auto names = names_of(hits);
    // The fixture files were written moments apart, so their newest-first order is not worth
    // relying on; sorting by name makes the comparison stable.
    std::sort(names.begin(), names.end());
    // delivery.pdf is passed over because its folder holds an archived Set.
    EXPECT_EQ(names, (std::vector<std::string>{"Job0999_InvoiceINV-5.pdf", "Job1001_InvoiceINV-7.pdf", "letter.pdf"}));

    // No folder name holds the term: all customer folders are searched.
    names = names_of(search_archive_live(settings, "INVOICE6"));
    EXPECT_EQ(names, std::vector<std::string>{"job5_invoice6.PDF"});
    // A folder whose PDFs hold no archived Set offers all of them.
    EXPECT_EQ(names_of(search_archive_live(settings, "loose")), std::vector<std::string>{"loose.pdf"});
    // Links are not followed; PDFs directly in sorted are not searched.
    EXPECT_TRUE(search_archive_live(settings, "secret").empty());
    EXPECT_TRUE(search_archive_live(settings, "top").empty());
    // A query of nothing but blanks has no terms and finds nothing, rather than matching the whole
    // archive.
    EXPECT_TRUE(search_archive_live(settings, "   ").empty());
    EXPECT_TRUE(search_archive_live({{"sorted_path", (root.path() / "nope").string()}}, "acme").empty());
}

TEST_F(ArchiveTree, LiveSearchOrderLimitAndTermCount) {
    auto august = sorted / "Acme" / "2026" / "August" / "Job1001_InvoiceINV-7.pdf";
    auto july = sorted / "Acme" / "2026" / "July" / "Job0999_InvoiceINV-5.pdf";
    auto december = sorted / "Acme" / "2025" / "December" / "Job0800_InvoiceINV-1.pdf";
    // The times run against the walk order, which would put August before July, so the expected
    // list can come only from sorting by time, newest first.
    set_mtime(december, now() - std::chrono::hours(1));
    set_mtime(july, now() - std::chrono::hours(2));
    set_mtime(august, now() - std::chrono::hours(3));
    set_mtime(sorted / "Acme" / "2026" / "August" / "Job1001_InvoiceINV-7_Documents" / "letter.pdf",
              now() - std::chrono::hours(4));
    auto hits = search_archive_live(settings, "acme");
    EXPECT_EQ(names_of(hits), (std::vector<std::string>{"Job0800_InvoiceINV-1.pdf", "Job0999_InvoiceINV-5.pdf",
                                                        "Job1001_InvoiceINV-7.pdf", "letter.pdf"}));
    // The limit is applied after sorting: the two kept are the newest two, aged one and two hours.
    EXPECT_EQ(names_of(search_archive_live(settings, "acme", 2)),
              (std::vector<std::string>{"Job0800_InvoiceINV-1.pdf", "Job0999_InvoiceINV-5.pdf"}));

    // Twelve terms are used; a 13th that matches nothing is ignored.
    std::string twelve = "acme acme acme acme acme acme acme acme acme acme acme inv-7";
    EXPECT_EQ(names_of(search_archive_live(settings, twelve + " nothing-matches-this")),
              (std::vector<std::string>{"Job1001_InvoiceINV-7.pdf", "letter.pdf"}));
    EXPECT_TRUE(search_archive_live(settings, "acme nothing-matches-this").empty());
}

TEST_F(ArchiveTree, FolderListing) {
    auto listing = list_archive_directory(settings);
    // The root is reported with links resolved, so the expected value has to be made canonical as
    // well.
    EXPECT_EQ(listing.root, fs::canonical(sorted).string());
    EXPECT_EQ(listing.directory, listing.root);
    std::vector<std::string> names;
    for (const auto& item : listing.items) {
        names.push_back(item.name);
        EXPECT_EQ(item.type, "folder");
    }
    // Only folders appear at the root; top.pdf is left out there, although a PDF further down is
    // listed. The linked folder is shown by its own name.
    EXPECT_EQ(names, (std::vector<std::string>{"Acme", "beta Ltd", "Linked", "Zeta"}));
    EXPECT_FALSE(listing.recursive_scan);

    root.write("sorted/Acme/2026/a.PDF", "x");
    root.write("sorted/Acme/2026/b.txt", "x");
    listing = list_archive_directory(settings, (sorted / "Acme" / "2026").string());
    ASSERT_EQ(listing.items.size(), 3u);
    // Folders come before PDFs: ordering by name alone would put a.PDF ahead of August. The text
    // file is not listed, which leaves three items.
    EXPECT_EQ(listing.items[0].name, "August");
    EXPECT_EQ(listing.items[1].name, "July");
    EXPECT_EQ(listing.items[2].name, "a.PDF");
    EXPECT_EQ(listing.items[2].type, "pdf");
    EXPECT_EQ(listing.items[2].size_bytes, 1);
    EXPECT_EQ(listing.items[2].modified_at, file_mtime_text(sorted / "Acme" / "2026" / "a.PDF"));
    EXPECT_EQ(listing.items[2].path, (fs::canonical(sorted) / "Acme" / "2026" / "a.PDF").string());

    nlohmann::ordered_json json = listing;
    EXPECT_EQ(json["count"], 3);
    // A folder's size is left out of the JSON altogether, not written as null.
    EXPECT_FALSE(json["items"][0].contains("size_bytes"));
    EXPECT_EQ(json["recursive_scan"], false);
}

TEST_F(ArchiveTree, FolderListingRefusals) {
    fs::create_directories(root.path() / "sorted-old");
    struct Case {
        std::string path;
        const char* message;
    };
    // Paths are resolved before they are compared with the archive root, which catches both the
    // ".." steps and the link. "sorted-old" begins with the same letters as "sorted", so comparing
    // plain text prefixes would let it in. The last two lie inside the archive but are no folders,
    // hence the other message.
    const Case cases[] = {
        {(sorted / "Acme" / ".." / "..").string(), "The selected folder is outside the configured archive"},
        {(root.path() / "sorted-old").string(), "The selected folder is outside the configured archive"},
        {(sorted / "Linked").string(), "The selected folder is outside the configured archive"},
        {(sorted / "Nope").string(), "The selected archive folder is unavailable"},
        {(sorted / "top.pdf").string(), "The selected archive folder is unavailable"},
    };
    for (const auto& c : cases) {
        try {
            list_archive_directory(settings, c.path);
            ADD_FAILURE() << c.path;
        } catch (const InputError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.path;
        }
    }
    EXPECT_THROW(list_archive_directory({}), InputError);
}

TEST(TailTextFile, LastLines) {
    test::TempDir root;
    EXPECT_TRUE(tail_text_file(root.path() / "missing.log").empty());
    EXPECT_TRUE(tail_text_file(root.path()).empty());

    // Line feed, CR LF, a lone CR and the Unicode line separator (e2 80 a8) each end a line. The
    // literal is broken before "five" because its f would otherwise be read as another hex digit.
    // The last line feed closes an empty line and does not start a further one.
    auto small = root.write("small.log", "one\ntwo\r\nthree\rfour\xe2\x80\xa8" "five\n\n");
    EXPECT_EQ(tail_text_file(small), (std::vector<std::string>{"one", "two", "three", "four", "five", ""}));
    EXPECT_EQ(tail_text_file(small, 2), (std::vector<std::string>{"five", ""}));
    EXPECT_TRUE(tail_text_file(small, 0).empty());

    auto bad = root.write("bad.log", "ok\nbad \xff\xfe end\n");
    // Each invalid byte becomes one replacement character (ef bf bd), so two bad bytes give two of
    // them and the rest of the line survives.
    EXPECT_EQ(tail_text_file(bad), (std::vector<std::string>{"ok", "bad \xef\xbf\xbd\xef\xbf\xbd end"}));

    // Many blocks: the last lines come out whole, with multi-byte text across block edges.
    std::string big;
    // Comes to roughly 100 kB, with two-byte and three-byte characters in each line.
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + " äöü €\n";
    auto log = root.write("big.log", big);
    auto tail = tail_text_file(log, 200);
    ASSERT_EQ(tail.size(), 200u);
    EXPECT_EQ(tail.front(), "line 4800 äöü €");
    EXPECT_EQ(tail.back(), "line 4999 äöü €");
    // Asking for more lines than the file holds returns the whole file.
    auto all = tail_text_file(log, 100000);
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(all.front(), "line 0 äöü €");
}

TEST(AllowedPath, InsideTheArchiveFolders) {
    test::TempDir root;
    auto recovery_pdf = root.write("recovery/run1/Set.PDF", "x");
    auto sorted_pdf = root.write("sorted/Acme/Job1_Invoice2.pdf", "x");
    auto sorted_txt = root.write("sorted/Acme/notes.txt", "x");
    auto old_pdf = root.write("sorted-old/Acme/x.pdf", "x");
    auto outside_pdf = root.write("outside/x.pdf", "x");
    // The two links run in opposite directions: this one lies in the archive and leads out, the
    // next lies outside and leads in. The target decides, so this one is refused and the other
    // allowed.
    fs::create_symlink(outside_pdf, root.path() / "sorted" / "Acme" / "link.pdf");
    fs::create_symlink(sorted_pdf, root.path() / "elsewhere.pdf");
    fs::create_directories(root.path() / "sorted" / "folder.pdf");
    TextMap settings{{"scanned_path", ""},
                     {"sorted_path", (root.path() / "sorted").string()},
                     {"recovery_path", (root.path() / "recovery").string()}};
    struct Case {
        fs::path path;
        bool allowed;
    };
    // A path passes if it resolves to an existing regular file with a PDF suffix, in either case,
    // under a configured folder. "folder.pdf" has the suffix but is a directory, and "sorted-old"
    // merely shares its first letters with an archive folder.
    const Case cases[] = {
        {recovery_pdf, true},
        {sorted_pdf, true},
        {root.path() / "sorted" / "Acme" / ".." / "Acme" / "Job1_Invoice2.pdf", true},
        {root.path() / "elsewhere.pdf", true},  // a link into the archive resolves inside
        {sorted_txt, false},
        {old_pdf, false},
        {outside_pdf, false},
        {root.path() / "sorted" / "Acme" / "link.pdf", false},
        {root.path() / "sorted" / "Acme" / "missing.pdf", false},
        {root.path() / "sorted" / "folder.pdf", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_allowed(c.path, settings), c.allowed) << c.path;
    // With no folders configured nothing counts as inside, not even a PDF that was allowed a
    // moment ago.
    EXPECT_FALSE(path_is_allowed(sorted_pdf, {}));
}

}  // namespace
}  // namespace ravlo
