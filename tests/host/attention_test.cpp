/*
 * Checks how PDFs waiting for manual filing are listed, deleted, named and filed into an archive.
 * Most tests build an Archive, a temporary folder tree with matching settings, put numbered PDFs
 * into it, and compare page numbers, hashes or a snapshot of the tree afterwards. Filing takes two
 * calls: preview_resolution returns a plan and writes nothing, then execute_resolution carries
 * that plan out, so a test can change files between the two. While a filing runs, fault hooks
 * receive the name of the current step, which lets a test throw, rewrite a file or corrupt a copy
 * at that moment. The claim behind the filing tests is that a refusal or failure loses no PDF.
 */
#include "host/attention.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "support/errors.h"
#include "support/files.h"
#include "fixtures/guards.h"
#include "fixtures/checks.h"
#include "fixtures/env_guard.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::keys_of;
using test::make_numbered_pdf;
using test::page_numbers;

// Page numbers that add_set writes by default: three pages counted from 1. They share no number
// with SOURCE_PAGES, so the order of a joined file can be read from its pages alone.
const std::vector<int> SET_PAGES = {1, 2, 3};
// Page numbers that add_attention writes by default: two pages counted from 101.
const std::vector<int> SOURCE_PAGES = {101, 102};

// Sets access and modification time from nanoseconds since the epoch. For example 1'500'000'000
// becomes 1 second and 500'000'000 nanoseconds. The value must not be negative, because the
// remainder would then be negative and utimensat accepts only 0 to 999'999'999 there. A failed
// assertion leaves this helper but not the test that called it.
void set_mtime_ns(const fs::path& path, std::int64_t ns) {
    struct timespec times[2];
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Creates the parent folders and overwrites the file in place. The stream is flushed and closed
// when the function returns, so a time set afterwards is not undone by a late write.
void write_bytes(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Rewrites a file with other bytes of the same size and puts its time back, so that
// only its content tells the change.
void rewrite_keeping_size_and_time(const fs::path& path) {
    // The time has to be read before the write below, which moves it to now.
    const std::int64_t mtime = file_mtime_ns(path);
    std::string content = read_file(path);
    // Flipping one bit guarantees a different byte whatever was there, for example 0x41 becomes
    // 0x61. The file must not be empty, since there would be no byte to change. A second call on
    // the same file would flip the bit back and restore the first content.
    content[content.size() / 2] = static_cast<char>(content[content.size() / 2] ^ 0x20);
    write_bytes(path, content);
    set_mtime_ns(path, mtime);
}

// Turns the outcome of a call into text, so that one comparison covers both whether it failed and
// with which message. A call that throws nothing yields "(no error)", which then shows up as a
// mismatch.
template <class F>
std::string error_text(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// Like error_text, but it also checks the kind of error: another exception gets a prefix and so
// cannot equal the expected message. The InputError handler has to come first, because the
// std::exception handler would catch it too.
template <class F>
std::string input_error_text(F&& call) {
    try {
        call();
    } catch (const InputError& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("(not an input error) ") + error.what();
    }
    return "(no error)";
}

// A fixed clock for its scope (local time in London).
class FixedClock {
public:
    // Takes whole seconds since the epoch in UTC; the zone only affects times that are written as
    // local time.
    explicit FixedClock(std::int64_t unix_seconds) : clock_(TimePoint{std::chrono::seconds{unix_seconds}}) {}

private:
    // Declared before clock_, so the zone is in place before the clock is fixed, and the clock
    // guard is released first at the end of the scope.
    test::TimeZoneGuard zone_{"Europe/London"};
    test::ClockGuard clock_;
};

// An archive tree with its path settings.
struct Archive {
    test::TempDir dir;
    // Open to change, so that a test with its own Archive can erase or replace a key before it
    // asks for a preview.
    TextMap settings;

    // Creates the five main folders. The intake folder inside recovery is left out, so it exists
    // only in tests that write to it.
    Archive() {
        for (const char* folder : {"scanned", "attention", "sorted", "quarantine", "recovery"})
            fs::create_directories(root() / folder);
        // Both recovery_path and archive_root are set, so plans use the explicit recovery folder
        // unless a test removes it.
        settings = {{"scanned_path", scanned().string()},
                    {"attention_path", attention().string()},
                    {"sorted_path", sorted().string()},
                    {"quarantine_path", (root() / "quarantine").string()},
                    {"recovery_path", recovery().string()},
                    {"archive_root", root().string()},
                    {"progress_path", (root() / "ravlo_logs" / "progress.json").string()}};
    }

    fs::path root() const { return dir.path(); }
    fs::path scanned() const { return root() / "scanned"; }
    fs::path attention() const { return root() / "attention"; }
    fs::path sorted() const { return root() / "sorted"; }
    fs::path recovery() const { return root() / "recovery"; }
    // Lies inside the recovery folder, which is why recovery_folders has to skip it.
    fs::path intake() const { return recovery() / "follow_up_intake"; }
    // Three levels below the sorted root, so going up by ".." three times from here arrives at
    // that root. The preview refusals rely on this depth.
    fs::path set_folder() const { return sorted() / "Acme Ltd" / "2026" / "August"; }

    // Builds an archived Set with pages counted from 1; the defaults give SET_PAGES.
    fs::path add_set(const std::string& name = "Job100_Invoice200.pdf", int pages = 3) const {
        return make_numbered_pdf(set_folder() / name, pages, 1);
    }
    // Builds a source PDF in the Attention folder; the defaults give SOURCE_PAGES.
    fs::path add_attention(const std::string& name = "Letter.pdf", int pages = 2, int first = 101) const {
        return make_numbered_pdf(attention() / name, pages, first);
    }

    // Every file below the root (relative path -> SHA-256), hidden ones included.
    std::map<std::string, std::string> snapshot() const {
        // Only files are recorded, so a new empty folder leaves the snapshot equal and tests check
        // for such folders separately. A link to a file is hashed through to its target, a
        // dangling link is left out, and linked folders are not entered.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(root()))
            if (entry.is_regular_file()) files[fs::relative(entry.path(), root()).string()] = sha256_file(entry.path());
        return files;
    }
    // Finds whatever has a name starting with a dot, which is how unfinished copies are named.
    // Tests expect an empty result after success and after failure alike.
    std::vector<fs::path> hidden_files() const {
        std::vector<fs::path> hidden;
        for (const auto& entry : fs::recursive_directory_iterator(root()))
            if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path());
        return hidden;
    }
    // Lists what filings have left directly in the recovery folder, one folder for each filing
    // that got that far. The order is that of the file system, so callers compare at most one
    // entry.
    std::vector<fs::path> recovery_folders() const {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(recovery()))
            if (entry.path().filename() != "follow_up_intake") folders.push_back(entry.path());
        return folders;
    }
};

// Most tests read their settings back from a real store.
class AttentionTest : public ::testing::Test {
protected:
    // Both members are built before this body runs, so the folders exist and the store is open
    // when the settings are saved.
    AttentionTest() { set_settings(database_.database(), archive_.settings); }

    // Reads the store again on each call. A later change to archive_.settings would not be seen,
    // so tests that need other settings alter the returned copy or use a separate Archive.
    TextMap settings() const { return get_settings(database_.database()); }
    const Archive& archive() const { return archive_; }

    Archive archive_;
    test::TestDatabase database_;
};

// ---- Listings ------------------------------------------------------------------------------

TEST_F(AttentionTest, AttentionListWalksSubFoldersSortedByFoldedName) {
    // The three names are made out of order and in mixed case. Folded they sort as a, b, c, while
    // a comparison by bytes would put "a.pdf" last.
    const fs::path b = archive().add_attention("B.pdf", 1);
    const fs::path a = make_numbered_pdf(archive().attention() / "split" / "a.pdf", 2);
    // Two levels down and with an upper-case extension: both the depth and the spelling must still
    // count as a PDF.
    const fs::path c = make_numbered_pdf(archive().attention() / "deep" / "x" / "C.PDF", 1);
    archive().dir.write("attention/notes.txt", "x");
    // A folder with a PDF name and a link that leads nowhere both match by name, so the listing
    // has to look at what the entry is.
    fs::create_directories(archive().attention() / "folder.pdf");
    fs::create_symlink(archive().root() / "gone.pdf", archive().attention() / "dangling.pdf");

    const std::vector<AttentionItem> items = list_attention(settings());
    // Stops the test here on a wrong count, because the checks below index the list.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, a.string());
    EXPECT_EQ(items[1].path, b.string());
    EXPECT_EQ(items[2].path, c.string());
    EXPECT_EQ(items[0].filename, "a.pdf");
    EXPECT_EQ(items[0].size_bytes, static_cast<std::int64_t>(fs::file_size(a)));
    // The same text form is what delete_attention later compares with, so listing and deletion
    // have to agree on it.
    EXPECT_EQ(items[0].modified_at, file_mtime_text(a));
    EXPECT_EQ(items[0].reason, "Needs manual filing");
    EXPECT_EQ(keys_of(Json(items[0])), (std::vector<std::string>{"path", "filename", "size_bytes", "modified_at", "reason"}));

    // A folder that does not exist and a setting that is empty both give an empty list, not an
    // error.
    TextMap missing = settings();
    missing["attention_path"] = (archive().root() / "nowhere").string();
    EXPECT_TRUE(list_attention(missing).empty());
    missing["attention_path"] = "";
    EXPECT_TRUE(list_attention(missing).empty());
}

// Files in the intake folder are grouped by content: one entry stands for the group, and the other
// paths are kept with it so that a filing can remove them too.
TEST_F(AttentionTest, FollowUpSourcesGroupEqualContentUnderTheShortestName) {
    const std::string invoice = test::numbered_pdf_bytes(2, 11);
    // The longer names are 15 and 16 characters against 11 for "Invoice.pdf", and the shortest is
    // written second, so the order of creation cannot decide the result.
    write_bytes(archive().intake() / "Invoice (2).pdf", invoice);
    write_bytes(archive().intake() / "Invoice.pdf", invoice);
    write_bytes(archive().intake() / "invoice copy.pdf", invoice);
    make_numbered_pdf(archive().intake() / "delivery.pdf", 1, 50);
    // A hidden temporary with the very same bytes must not turn up as a further duplicate of the
    // invoice.
    archive().dir.write("recovery/follow_up_intake/.upload.0123.tmp", invoice);
    archive().dir.write("recovery/follow_up_intake/readme.txt", "x");

    const std::vector<FollowUpSource> items = list_follow_up_sources(settings());
    // Six files give two entries: the three equal invoices become one, the delivery note is the
    // other, and the hidden and text files are skipped.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].filename, "delivery.pdf");
    EXPECT_EQ(items[1].filename, "Invoice.pdf");
    EXPECT_EQ(items[1].path, (archive().intake() / "Invoice.pdf").string());
    EXPECT_EQ(items[1].sha256, sha256_hex(invoice));
    EXPECT_EQ(items[1].duplicate_paths, (std::vector<std::string>{(archive().intake() / "Invoice (2).pdf").string(),
                                                                  (archive().intake() / "invoice copy.pdf").string()}));
    // The field is optional, and a comparison with an empty list fails when it is absent. An
    // intake file without duplicates therefore has to carry an empty list.
    EXPECT_EQ(items[0].duplicate_paths, std::vector<std::string>{});
    EXPECT_EQ(items[1].modified_at, file_mtime_text(archive().intake() / "Invoice.pdf"));
    EXPECT_EQ(keys_of(Json(items[1])), (std::vector<std::string>{"path", "filename", "size_bytes", "sha256", "modified_at",
                                                                 "status", "source_area", "duplicate_paths"}));
    EXPECT_EQ(Json(items[1])["status"], "Ready");
    EXPECT_EQ(Json(items[1])["source_area"], "follow_up");

    // Ready Waiting PDFs come along on request; one still being scanned does not.
    const fs::path ready = make_numbered_pdf(archive().scanned() / "Bundle.pdf", 1);
    // Moves the time back by 120 seconds so that the scan counts as finished. Fresh.pdf keeps its
    // current time and is held back for that reason.
    set_mtime_ns(ready, file_mtime_ns(ready) - 120'000'000'000LL);
    make_numbered_pdf(archive().scanned() / "Fresh.pdf", 1);
    const std::vector<FollowUpSource> with_waiting = list_follow_up_sources(settings(), true);
    // One finished Waiting PDF and the two intake groups from before.
    ASSERT_EQ(with_waiting.size(), 3u);
    EXPECT_EQ(with_waiting[0].filename, "Bundle.pdf");
    EXPECT_EQ(with_waiting[0].source_area, "waiting");
    // A Waiting entry has neither sha256 nor duplicate_paths in its JSON; content grouping applies
    // to the intake folder alone.
    EXPECT_EQ(keys_of(Json(with_waiting[0])),
              (std::vector<std::string>{"path", "filename", "size_bytes", "modified_at", "status", "source_area"}));
    EXPECT_EQ(with_waiting[1].filename, "delivery.pdf");

    // Without an intake folder only the Waiting items remain.
    fs::remove_all(archive().intake());
    // The missing intake folder counts as empty and must not hide the Waiting entries.
    const std::vector<FollowUpSource> waiting_only = list_follow_up_sources(settings(), true);
    ASSERT_EQ(waiting_only.size(), 1u);
    EXPECT_EQ(waiting_only[0].filename, "Bundle.pdf");
}

// The recovery folder is chosen in steps. A recovery_path that is not blank wins; otherwise a
// fixed folder name is added to archive_root. Only a plan may go on to the parent of sorted_path,
// and only if archive_root is absent: when it is present but empty there is no recovery folder at
// all.
TEST(RecoveryRoot, FallsBackToTheArchiveRootAndForPlansToTheSortedParent) {
    struct Case {
        const char* name;
        TextMap settings;
        bool for_plan;
        std::optional<std::string> expected;
    };
    // In the case with "/nas/sorted/" the trailing slash has to be dropped before the parent is
    // taken. Otherwise the parent would be "/nas/sorted" itself and recovery copies would land
    // inside the archive.
    const Case cases[] = {
        {"recovery_path", {{"recovery_path", "/nas/rec"}, {"archive_root", "/nas"}}, false, "/nas/rec"},
        {"archive_root", {{"recovery_path", " "}, {"archive_root", "/nas"}}, false, "/nas/Ravlo Recovery"},
        {"empty archive_root", {{"archive_root", ""}, {"sorted_path", "/nas/sorted"}}, true, std::nullopt},
        {"missing archive_root, plan", {{"sorted_path", "/nas/sorted/"}}, true, "/nas/Ravlo Recovery"},
        {"missing archive_root, no plan", {{"sorted_path", "/nas/sorted"}}, false, std::nullopt},
        {"nothing", {}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<fs::path> root = recovery_root(c.settings, c.for_plan);
        EXPECT_EQ(root.has_value(), c.expected.has_value());
        // Compares the paths only when both sides have one; a one-sided value has already failed
        // the check above.
        if (root && c.expected) {
            EXPECT_EQ(root->string(), *c.expected);
        }
    }
    EXPECT_EQ(follow_up_intake_path({{"recovery_path", "/nas/rec"}}).string(), "/nas/rec/follow_up_intake");
    // Where recovery_root returns nothing, the intake path has no place to go and is reported as
    // an input error.
    EXPECT_EQ(input_error_text([] { follow_up_intake_path({{"archive_root", ""}}); }), RECOVERY_ROOT_UNSET);
}

// ---- Deletion ------------------------------------------------------------------------------

TEST_F(AttentionTest, DeleteAttentionRefusesAnythingButTheListedPdf) {
    // Only Letter.pdf is a valid candidate. The other entries are near misses: wrong extension, a
    // folder with a PDF name, and a link whose target is an archived Set.
    const fs::path pdf = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    archive().dir.write("attention/notes.txt", "x");
    fs::create_directories(archive().attention() / "folder.pdf");
    fs::create_symlink(set, archive().attention() / "link.pdf");
    // "Letter.pdf" comes first in folded order, and the assertion after this confirms that it was
    // picked.
    const AttentionItem listed = list_attention(settings()).at(0);
    ASSERT_EQ(listed.path, pdf.string());

    struct Case {
        const char* name;
        std::string path;
        std::string modified_at;
        std::int64_t size;
        const char* message;
    };
    const std::string outside = DELETE_OUTSIDE_ATTENTION;
    // The first rows pass the real time and size of the Set, so that only its location can cause
    // the refusal. In the row with a NUL, cutting the path at that character would leave the
    // listed PDF, so the whole string has to be judged. The last two rows name the right file but
    // alter one value each.
    const Case cases[] = {
        {"archived Set", set.string(), file_mtime_text(set), static_cast<std::int64_t>(fs::file_size(set)), DELETE_OUTSIDE_ATTENTION},
        {"link to an archived Set", (archive().attention() / "link.pdf").string(), file_mtime_text(set),
         static_cast<std::int64_t>(fs::file_size(set)), DELETE_OUTSIDE_ATTENTION},
        {"not a PDF", (archive().attention() / "notes.txt").string(), listed.modified_at, 1, DELETE_OUTSIDE_ATTENTION},
        {"folder", (archive().attention() / "folder.pdf").string(), listed.modified_at, 0, DELETE_OUTSIDE_ATTENTION},
        {"missing", (archive().attention() / "gone.pdf").string(), listed.modified_at, listed.size_bytes, DELETE_OUTSIDE_ATTENTION},
        {"empty path", "", listed.modified_at, listed.size_bytes, DELETE_OUTSIDE_ATTENTION},
        {"path with NUL", listed.path + std::string(1, '\0') + "x", listed.modified_at, listed.size_bytes, DELETE_OUTSIDE_ATTENTION},
        {"other time", listed.path, "2020-01-01T00:00:00+00:00", listed.size_bytes, DELETE_CHANGED},
        {"other size", listed.path, listed.modified_at, listed.size_bytes + 1, DELETE_CHANGED},
    };
    // One snapshot covers the whole table, so a deletion by any of the cases shows in the
    // comparison at the end.
    const auto before = archive().snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(input_error_text([&] { delete_attention(settings(), c.path, c.modified_at, c.size); }), c.message);
    }
    // Without an Attention folder no path can lie inside it, so even the correctly listed PDF is
    // refused.
    TextMap unset = settings();
    unset["attention_path"] = "";
    EXPECT_EQ(input_error_text([&] { delete_attention(unset, listed.path, listed.modified_at, listed.size_bytes); }),
              outside);
    EXPECT_EQ(archive().snapshot(), before);
}

// Time and size from the listing act as proof that the user saw the current file. When either no
// longer fits, nothing is deleted and the list has to be read again.
TEST_F(AttentionTest, DeleteAttentionRefusesAFileReplacedSinceItWasListed) {
    const fs::path pdf = archive().add_attention("Letter.pdf", 2);
    const AttentionItem old_listing = list_attention(settings()).at(0);
    // Replaced by another scan of the same size, a second later.
    write_bytes(pdf, test::numbered_pdf_bytes(2, 201));
    // A full second is added so that the time differs even in a text form without fractions. The
    // size is the same, which leaves the time as the only sign of the change.
    set_mtime_ns(pdf, file_mtime_ns(pdf) + 1'000'000'000);
    const std::string replaced = sha256_file(pdf);
    EXPECT_EQ(input_error_text([&] {
                  delete_attention(settings(), old_listing.path, old_listing.modified_at, old_listing.size_bytes);
              }),
              DELETE_CHANGED);
    EXPECT_EQ(sha256_file(pdf), replaced);

    // A new listing of the same path is accepted, and the returned record carries the hash of the
    // content that was actually removed.
    const AttentionItem fresh = list_attention(settings()).at(0);
    const AttentionDeletion record = delete_attention(settings(), fresh.path, fresh.modified_at, fresh.size_bytes);
    EXPECT_EQ(record, (AttentionDeletion{pdf.string(), "Letter.pdf", replaced, fresh.size_bytes}));
    EXPECT_FALSE(fs::exists(pdf));
    EXPECT_EQ(keys_of(Json(record)), (std::vector<std::string>{"path", "filename", "sha256", "size_bytes"}));
}

// ---- Names ---------------------------------------------------------------------------------

TEST(CleanName, TrimsAndRefusesWindowsInvalidNames) {
    // Spaces and dots are stripped from the end together, so "Notes . . ." becomes "Notes", while
    // "..." has nothing left and asks for a name. A tab is trimmed at the ends but refused inside.
    const std::string invalid = "The supplementary folder name contains invalid Windows filename characters";
    const std::string enter = "Enter a supplementary folder name";
    struct Case {
        std::string input;
        std::string expected;  // the cleaned name or the message
    };
    // The limit is 150 characters and not bytes: the last case has 150 two-byte letters, 300 bytes
    // in all, and is accepted, while 151 plain letters are refused.
    const Case cases[] = {
        {"  Delivery notes. ", "Delivery notes"},
        {"Notes . . .", "Notes"},
        {"\t Report 2026 \n", "Report 2026"},
        {"...", enter},
        {"  ", enter},
        {"", enter},
        {"Notes:1", invalid},
        {"a<b", invalid},
        {"a>b", invalid},
        {"a\"b", invalid},
        {"a/b", invalid},
        {"a\\b", invalid},
        {"a|b", invalid},
        {"a?b", invalid},
        {"a*b", invalid},
        {"tab\tinside", invalid},
        {std::string("nul") + '\0' + "inside", invalid},
        {std::string(150, 'a'), std::string(150, 'a')},
        {std::string(151, 'a'), invalid},
        {[] { std::string s; for (int i = 0; i < 150; ++i) s += "\xc3\xbc"; return s; }(),
         [] { std::string s; for (int i = 0; i < 150; ++i) s += "\xc3\xbc"; return s; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Throws the returned name as a message, so that success and refusal reach the same
        // comparison. When clean_name itself throws, its own message arrives first.
        EXPECT_EQ(error_text([&] { throw InputError(clean_name(c.input, FOLDER_NAME_LABEL)); }), c.expected);
    }
    // Checks the kind of error as well, and that the label passed in decides what the message asks
    // for.
    EXPECT_EQ(input_error_text([] { clean_name("", FILENAME_LABEL); }), "Enter a supplementary filename");
}

// ---- Filing plans --------------------------------------------------------------------------

TEST_F(AttentionTest, PreviewRefusalsWriteNothing) {
    // A valid source and a valid Set serve as the base, so that a row can spoil one input and keep
    // the rest acceptable.
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    archive().dir.write("attention/notes.txt", "x");
    // This folder sits below the sorted root by name but leads to the Attention folder, so a check
    // on the text of a path alone would accept it.
    const fs::path outside_link = archive().sorted() / "Acme Ltd" / "elsewhere";
    fs::create_directory_symlink(archive().attention(), outside_link);
    const std::string s = source.string();
    const std::string t = set.string();

    // The texts follow the order of the preview_resolution arguments: source, Set, action, folder,
    // file name, page order and source area.
    struct Case {
        const char* name;
        std::string source, target, action, folder, filename, order, area;
        std::string message;
    };
    // A plain folder name is placed beside the Set and so needs one, while an absolute folder must
    // lie strictly below the sorted root. The rows try the ways around that rule: "..", a link, a
    // sibling with a similar prefix, and several spellings of the root itself.
    const Case cases[] = {
        {"area", s, t, "append", "", "", "after", "quarantine", "Choose a valid filing source"},
        {"action, Attention", s, t, "move", "", "", "after", "attention", "Choose how to file the Attention document"},
        {"action, follow-up", s, t, "", "", "", "after", "follow_up", "Choose how to file the follow-up document"},
        {"page order", s, t, "supplementary", "Notes", "", "middle", "attention", "Choose a valid page order"},
        {"source outside its area", t, t, "append", "", "", "after", "attention", "The Attention PDF is unavailable"},
        {"source in another area", s, t, "append", "", "", "after", "waiting", "The follow-up PDF is unavailable"},
        {"source not a PDF", (archive().attention() / "notes.txt").string(), t, "append", "", "", "after", "attention",
         "The Attention PDF is unavailable"},
        {"source missing", (archive().attention() / "gone.pdf").string(), t, "append", "", "", "after", "attention",
         "The Attention PDF is unavailable"},
        {"source with NUL", s + std::string(1, '\0'), t, "append", "", "", "after", "attention",
         "The Attention PDF is unavailable"},
        {"append without Set", s, "", "append", "", "", "after", "attention", SET_REQUIRED},
        {"append to a PDF outside the archive", s, s, "append", "", "", "after", "attention", SET_REQUIRED},
        {"append to a missing Set", s, (archive().set_folder() / "Job1_Invoice1.pdf").string(), "append", "", "", "before",
         "attention", SET_REQUIRED},
        {"named folder without Set", s, "", "supplementary", "Notes", "", "after", "attention", SET_REQUIRED},
        {"root folder", s, "", "supplementary", "/", "", "after", "attention", FOLDER_NOT_IN_ARCHIVE},
        {"drive root", s, t, "supplementary", "C:\\", "", "after", "attention", FOLDER_NOT_IN_ARCHIVE},
        {"share root", s, t, "supplementary", "\\\\nas\\archive\\", "", "after", "attention", FOLDER_NOT_IN_ARCHIVE},
        {"Windows drive folder", s, t, "supplementary", "C:\\Archive\\Notes", "", "after", "attention",
         FOLDER_OUTSIDE_ARCHIVE},
        {"folder outside", s, "", "supplementary", archive().attention().string(), "", "after", "attention",
         FOLDER_OUTSIDE_ARCHIVE},
        {"folder leaving by ..", s, t, "supplementary", (archive().sorted() / ".." / "scanned").string(), "", "after",
         "attention", FOLDER_OUTSIDE_ARCHIVE},
        {"folder leaving by a link", s, t, "supplementary", (outside_link / "new").string(), "", "after", "attention",
         FOLDER_OUTSIDE_ARCHIVE},
        {"similar prefix", s, t, "supplementary", (archive().root() / "sorted-old" / "x").string(), "", "after",
         "attention", FOLDER_OUTSIDE_ARCHIVE},
        // The sorted root itself is no folder inside the archive, however it is spelled.
        {"the sorted root", s, t, "supplementary", archive().sorted().string(), "", "after", "attention",
         FOLDER_OUTSIDE_ARCHIVE},
        {"the sorted root with a slash", s, "", "supplementary", archive().sorted().string() + "/", "", "after",
         "attention", FOLDER_OUTSIDE_ARCHIVE},
        {"the sorted root by ..", s, t, "supplementary", (archive().set_folder() / ".." / ".." / "..").string(), "", "after",
         "attention", FOLDER_OUTSIDE_ARCHIVE},
        {"empty folder name", s, t, "supplementary", "  ", "", "after", "attention", "Enter a supplementary folder name"},
        {"folder name with colon", s, t, "supplementary", "Notes:1", "", "after", "attention",
         "The supplementary folder name contains invalid Windows filename characters"},
        {"folder name of dots", s, t, "supplementary", "..", "", "after", "attention", "Enter a supplementary folder name"},
        {"file name with slash", s, t, "supplementary", "Notes", "a/b", "after", "attention",
         "The supplementary filename contains invalid Windows filename characters"},
    };
    // Taken after the links are made and compared once after all the cases.
    const auto before = archive().snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(input_error_text([&] {
                      preview_resolution(settings(), c.source, c.target, c.action, c.folder, c.filename, c.order, c.area);
                  }),
                  c.message);
    }
    EXPECT_EQ(archive().snapshot(), before);
    // An empty folder would not appear in the snapshot, so it is looked for by name.
    EXPECT_FALSE(fs::exists(archive().set_folder() / "Notes"));
}

// A Windows path is not a folder here; taken as it is, it would name a folder below the
// working folder, which may well lie inside the archive.
TEST_F(AttentionTest, WindowsFolderFormsNeverNameAFolderBelowTheWorkingFolder) {
    // The working folder is moved into the archive, where "C:\Notes" read as a relative path would
    // name a new folder inside it and wrongly pass.
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    const fs::path working = fs::current_path();
    fs::current_path(archive().set_folder());
    const std::string message = input_error_text(
        [&] { preview_resolution(settings(), source.string(), set.string(), "supplementary", "C:\\Notes"); });
    // The working folder belongs to the whole process, so it is put back before anything is
    // checked. The call above turns exceptions into text, so this step is reached after a refusal
    // too.
    fs::current_path(working);
    EXPECT_EQ(message, FOLDER_OUTSIDE_ARCHIVE);
}

// An empty name falls back to that of the source. Trailing dots and spaces go first, then ".pdf"
// is added unless the name already ends in it in upper or lower case: "Report. " becomes "Report"
// and then "Report.pdf".
TEST_F(AttentionTest, SupplementaryFileNames) {
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    const std::pair<const char*, const char*> cases[] = {
        {"", "Letter.pdf"},
        {"Delivery note", "Delivery note.pdf"},
        {"Scan.PDF", "Scan.PDF"},
        {"Report. ", "Report.pdf"},
        {"report.pdf.txt", "report.pdf.txt.pdf"},
    };
    for (const auto& [given, expected] : cases) {
        // All cases can share one archive because a preview creates nothing, so no earlier name is
        // in the way of a later one.
        const FilingPlan plan = preview_resolution(settings(), source.string(), set.string(), "supplementary", "Notes", given);
        EXPECT_EQ(plan.filename, expected) << given;
        EXPECT_EQ(plan.destination_path, (archive().set_folder() / "Notes" / expected).string());
    }
}

// With a plain folder name, the new folder is made beside the Set and the Set moves into it
// together with the source.
TEST_F(AttentionTest, SupplementaryPlanByFolderNameMovesTheSet) {
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    const FilingPlan plan =
        preview_resolution(settings(), source.string(), set.string(), "supplementary", " Delivery notes. ", "", "after");
    const fs::path folder = archive().set_folder() / "Delivery notes";
    // The file times here are integers in nanoseconds, finer than the text in a listing, so a
    // change of a single nanosecond can be noticed later. page_order is null because nothing is
    // joined.
    Json expected = {
        {"action", "supplementary"},
        {"source_area", "attention"},
        {"source_path", source.string()},
        {"source_size", static_cast<std::int64_t>(fs::file_size(source))},
        {"source_modified_at", file_mtime_ns(source)},
        {"target_path", set.string()},
        {"target_size", static_cast<std::int64_t>(fs::file_size(set))},
        {"target_modified_at", file_mtime_ns(set)},
        {"recovery_root", archive().recovery().string()},
        {"production_overwrite", false},
        {"originals_preserved", true},
        {"folder_name", "Delivery notes"},
        {"filename", "Letter.pdf"},
        {"destination_path", (folder / "Letter.pdf").string()},
        {"move_archived_set", true},
        {"archived_set_destination", (folder / "Job100_Invoice200.pdf").string()},
        {"page_order", nullptr},
        {"summary", "Move the selected archived Set into the chosen folder and store the Attention PDF beside it."},
        {"conflict", "None"},
    };
    EXPECT_EQ(Json(plan), expected);
    EXPECT_EQ(keys_of(Json(plan)), keys_of(expected));
    // The hashes are held by the plan but do not appear among its JSON keys. They let execution
    // notice new content behind an unchanged size and time.
    EXPECT_EQ(plan.source_sha256, sha256_file(source));
    EXPECT_EQ(plan.target_sha256, sha256_file(set));
    EXPECT_FALSE(fs::exists(folder));  // a preview writes nothing
}

// The Set gets its free name first and the source has to avoid both the existing files and that
// choice.
TEST_F(AttentionTest, SupplementaryConflictNotes) {
    struct Case {
        const char* name;
        std::string source_name;
        std::vector<std::string> existing;  // files already in the chosen folder
        std::string filename;
        std::string set_destination;
        std::string conflict;
    };
    // In the last case "Job100_Invoice200.pdf" is taken, so both PDFs first arrive at (2). The Set
    // keeps it and the source moves on to (3), and the notes appear in that order.
    const Case cases[] = {
        {"same names in a new folder", "Job100_Invoice200.pdf", {}, "Job100_Invoice200 (2).pdf", "Job100_Invoice200.pdf",
         "Both PDFs had the same name; the follow-up will use Job100_Invoice200 (2).pdf."},
        {"both names taken", "Letter.pdf", {"Letter.pdf", "Job100_Invoice200.pdf"}, "Letter (2).pdf",
         "Job100_Invoice200 (2).pdf",
         "Filename already exists; Ravlo will use Letter (2).pdf instead. Archived Set filename already exists; Ravlo will "
         "use Job100_Invoice200 (2).pdf instead."},
        {"same names, taken, numbered past both", "Job100_Invoice200.pdf", {"Job100_Invoice200.pdf"},
         "Job100_Invoice200 (3).pdf", "Job100_Invoice200 (2).pdf",
         "Filename already exists; Ravlo will use Job100_Invoice200 (2).pdf instead. Archived Set filename already exists; "
         "Ravlo will use Job100_Invoice200 (2).pdf instead. Both PDFs had the same name; the follow-up will use "
         "Job100_Invoice200 (3).pdf."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate tree for each case, because executing the plan moves the Set and removes the
        // source.
        Archive local;
        const fs::path source = local.add_attention(c.source_name);
        const fs::path set = local.add_set();
        for (const auto& name : c.existing) local.dir.write(("sorted/Acme Ltd/2026/August/Extra/" + name), "taken");
        const FilingPlan plan = preview_resolution(local.settings, source.string(), set.string(), "supplementary", "Extra");
        EXPECT_EQ(plan.filename, c.filename);
        EXPECT_EQ(fs::path(plan.archived_set_destination).filename().string(), c.set_destination);
        EXPECT_EQ(plan.conflict, c.conflict);

        // Carries the plan out to show that the numbered names are the ones really used, and that
        // the two PDFs did not change places.
        const FilingResult result = execute_resolution(plan);
        EXPECT_EQ(page_numbers(plan.destination_path), SOURCE_PAGES);
        EXPECT_EQ(page_numbers(plan.archived_set_destination), SET_PAGES);
        EXPECT_FALSE(fs::exists(set));
        EXPECT_FALSE(fs::exists(source));
        // Files that already held the wanted names must keep their content.
        for (const auto& name : c.existing) EXPECT_EQ(test::slurp(local.set_folder() / "Extra" / name), "taken");
        EXPECT_TRUE(local.hidden_files().empty());
    }
}

// When the chosen folder is the one the Set is already in, the source is stored beside it and the
// Set is left alone.
TEST_F(AttentionTest, AbsoluteFolderOfTheSetItselfMovesNothing) {
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    const std::string set_sha = sha256_file(set);
    const FilingPlan plan = preview_resolution(settings(), source.string(), set.string(), "supplementary",
                                               archive().set_folder().string() + "/");
    // A trailing slash, or "/." with a space in front in the next call, must not hide the last
    // real part of the path; an empty name or "." would be wrong here.
    EXPECT_EQ(plan.folder_name, "August");
    EXPECT_EQ(preview_resolution(settings(), source.string(), set.string(), "supplementary",
                                 " " + archive().set_folder().string() + "/.")
                  .folder_name,
              "August");
    EXPECT_FALSE(plan.move_archived_set);
    EXPECT_EQ(plan.archived_set_destination, set.string());
    EXPECT_EQ(plan.summary, "Store the Attention PDF separately in the selected archive folder.");

    const FilingResult result = execute_resolution(plan);
    // A Set that stays where it is needs no recovery copy, so both fields about it remain empty.
    EXPECT_EQ(result.target_backup, "");
    EXPECT_EQ(result.target_original_checksum, "");
    EXPECT_EQ(sha256_file(set), set_sha);
    EXPECT_EQ(page_numbers(archive().set_folder() / "Letter.pdf"), SOURCE_PAGES);
    // The recovery folder holds just the source copy.
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(result.recovery_folder)) copies.push_back(entry.path().filename().string());
    EXPECT_EQ(copies, std::vector<std::string>{"source_original_Letter.pdf"});
}

// An absolute folder fixes the destination by itself, so this kind of filing works without a Set.
TEST_F(AttentionTest, AbsoluteFolderWithoutASet) {
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path folder = archive().sorted() / "Acme Ltd" / "Loose papers";
    // An invalid Set is ignored when none is needed.
    const FilingPlan plan = preview_resolution(settings(), source.string(), (archive().attention() / "x.pdf").string(),
                                               "supplementary", folder.string(), "Scan");
    // The unusable Set is dropped from the plan altogether: its path is empty, and its size and
    // time are null in the JSON.
    EXPECT_EQ(plan.target_path, "");
    EXPECT_EQ(Json(plan)["target_size"], Json());
    EXPECT_EQ(Json(plan)["target_modified_at"], Json());
    EXPECT_EQ(plan.archived_set_destination, "");
    EXPECT_FALSE(plan.move_archived_set);
    EXPECT_EQ(plan.folder_name, "Loose papers");

    const FilingResult result = execute_resolution(plan);
    // The folder did not exist before, so execution has to create it.
    EXPECT_EQ(page_numbers(folder / "Scan.pdf"), SOURCE_PAGES);
    EXPECT_TRUE(result.destination_exists);
    EXPECT_TRUE(result.source_removed_from_attention);
}

// The summary names the source by its area, and the page order decides which of the two comes
// first.
TEST_F(AttentionTest, AppendPlanSummaries) {
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    const fs::path intake_pdf = make_numbered_pdf(archive().intake() / "Follow.pdf", 1);
    struct Case {
        std::string source, order, area, summary;
    };
    const Case cases[] = {
        {source.string(), "after", "attention", "Existing archived pages first, followed by the Attention PDF."},
        {source.string(), "before", "attention", "Attention pages first, followed by the existing archived PDF."},
        {intake_pdf.string(), "after", "follow_up", "Existing archived pages first, followed by the follow-up PDF."},
        {intake_pdf.string(), "before", "follow_up", "Follow-Up pages first, followed by the existing archived PDF."},
    };
    for (const Case& c : cases) {
        // A folder name is passed although append has no use for it; the key list below shows that
        // it does not reach the plan.
        const FilingPlan plan = preview_resolution(settings(), c.source, set.string(), "append", "ignored", "", c.order, c.area);
        EXPECT_EQ(plan.summary, c.summary);
        // An append writes to the path of the Set itself, which is why its conflict text speaks of
        // a replacement.
        EXPECT_EQ(plan.destination_path, set.string());
        EXPECT_EQ(plan.page_order, c.order);
        EXPECT_EQ(plan.conflict, "The archived PDF will be replaced only after verified recovery copies are created.");
        EXPECT_EQ(keys_of(Json(plan)),
                  (std::vector<std::string>{"action", "source_area", "source_path", "source_size", "source_modified_at",
                                            "target_path", "target_size", "target_modified_at", "recovery_root",
                                            "production_overwrite", "originals_preserved", "destination_path",
                                            "page_order", "summary", "conflict"}));
    }
}

// With both keys erased, the plan takes the parent of the sorted folder, here the root of the
// temporary tree.
TEST(FilingPlan, RecoveryRootOfAPlanWithoutArchiveRoot) {
    Archive archive;
    archive.settings.erase("archive_root");
    archive.settings.erase("recovery_path");
    const fs::path source = archive.add_attention();
    const fs::path set = archive.add_set();
    const FilingPlan plan = preview_resolution(archive.settings, source.string(), set.string(), "append");
    EXPECT_EQ(plan.recovery_root, (archive.root() / "Ravlo Recovery").string());

    // Present but empty is treated differently from absent: there is no fallback and the preview
    // is refused.
    archive.settings["archive_root"] = "";
    EXPECT_EQ(input_error_text([&] { preview_resolution(archive.settings, source.string(), set.string(), "append"); }),
              RECOVERY_ROOT_UNSET);
}

// With the Attention folder set inside the archive, a PDF could be offered as its own Set:
// joining it to itself and then deleting the source would delete the Set.
TEST(FilingPlan, ASourceIsNeverItsOwnSet) {
    Archive archive;
    const fs::path set = archive.add_set();
    // The Set now passes the check on the source area, so the comparison of source and Set is what
    // has to stop it.
    archive.settings["attention_path"] = archive.set_folder().string();
    // A second path to the same file. Comparing the two paths as text would not reveal that they
    // are one PDF.
    fs::create_symlink(set, archive.set_folder() / "Alias.pdf");
    for (const fs::path& target : {set, archive.set_folder() / "Alias.pdf"}) {
        EXPECT_EQ(input_error_text([&] { preview_resolution(archive.settings, set.string(), target.string(), "append"); }),
                  SET_REQUIRED);
    }
    EXPECT_EQ(page_numbers(set), SET_PAGES);
}

// ---- Filing --------------------------------------------------------------------------------

TEST_F(AttentionTest, AppendJoinsThePagesInPlaceWithVerifiedRecoveryCopies) {
    FixedClock clock(1786699800);  // 2026-08-14T09:30:00Z, 10:30 in London
    struct Case {
        const char* order;
        std::vector<int> pages;
    };
    // The page lists show the join itself: "after" puts the source pages behind those of the Set,
    // "before" puts them in front.
    const Case cases[] = {{"after", {1, 2, 3, 101, 102}}, {"before", {101, 102, 1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        Archive local;
        const fs::path source = local.add_attention("Letter.pdf");
        const fs::path set = local.add_set();
        // Hashes and times are taken now, because the filing deletes the source and replaces the
        // content of the Set.
        const std::string source_sha = sha256_file(source);
        const std::string set_sha = sha256_file(set);
        const std::int64_t source_time = file_mtime_ns(source);
        const std::int64_t set_time = file_mtime_ns(set);

        const FilingPlan plan = preview_resolution(local.settings, source.string(), set.string(), "append", "", "", c.order);
        const FilingResult result = execute_resolution(plan);

        EXPECT_EQ(page_numbers(set), c.pages);
        EXPECT_FALSE(fs::exists(source));
        // Counts the two source pages and not the five of the joined file.
        EXPECT_EQ(result.pages_added, 2);
        EXPECT_TRUE(result.source_removed_from_attention);
        EXPECT_FALSE(result.source_removed_from_waiting);
        EXPECT_TRUE(result.destination_exists);
        EXPECT_EQ(result.source_checksum, source_sha);
        EXPECT_EQ(result.target_original_checksum, set_sha);
        EXPECT_EQ(result.completed_at, "2026-08-14T09:30:00+00:00");

        // The id is a UUID written as 32 hexadecimal digits without dashes; the digit at index 12
        // is its version, 4 for a random one.
        ASSERT_EQ(result.operation_id.size(), 32u);
        EXPECT_EQ(result.operation_id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(result.operation_id[12], '4');
        // The folder name uses local time, so it reads 103000 while completed_at says 09:30 in
        // UTC. The first eight digits of the id keep two filings in the same second apart.
        const fs::path folder = local.recovery() / ("2026-08-14_103000_" + result.operation_id.substr(0, 8));
        EXPECT_EQ(result.recovery_folder, folder.string());
        EXPECT_EQ(local.recovery_folders(), std::vector<fs::path>{folder});
        EXPECT_EQ(result.source_backup, (folder / "source_original_Letter.pdf").string());
        EXPECT_EQ(result.target_backup, (folder / "archive_original_Job100_Invoice200.pdf").string());
        EXPECT_EQ(sha256_file(result.source_backup), source_sha);
        EXPECT_EQ(sha256_file(result.target_backup), set_sha);
        // The recovery copies keep the old modification times as well as the bytes.
        EXPECT_EQ(file_mtime_ns(result.source_backup), source_time);
        EXPECT_EQ(file_mtime_ns(result.target_backup), set_time);
        EXPECT_TRUE(local.hidden_files().empty());

        // The JSON of a result starts with all keys of its plan and appends its own, so the stored
        // record also tells what was planned.
        const Json json = result;
        std::vector<std::string> expected_keys = keys_of(Json(plan));
        for (const char* key : {"operation_id", "completed_at", "source_checksum", "target_original_checksum",
                                "recovery_folder", "source_backup", "target_backup", "pages_added",
                                "source_removed_from_attention", "source_removed_from_waiting",
                                "source_removed_from_follow_up_intake", "destination_exists", "duplicate_intake_removed",
                                "duplicate_intake_errors"})
            expected_keys.push_back(key);
        EXPECT_EQ(keys_of(json), expected_keys);
    }
}

// The Set is moved and the source stored without touching their bytes, so the hashes from before
// must be found again both in the new folder and in the recovery folder.
TEST_F(AttentionTest, SupplementaryMovesTheSetAndStoresTheSourceBesideIt) {
    const fs::path source = archive().add_attention("Letter.pdf");
    const fs::path set = archive().add_set();
    const std::string set_sha = sha256_file(set);
    const std::string source_sha = sha256_file(source);
    const FilingPlan plan = preview_resolution(settings(), source.string(), set.string(), "supplementary", "Job100 papers");
    const FilingResult result = execute_resolution(plan);

    const fs::path folder = archive().set_folder() / "Job100 papers";
    EXPECT_FALSE(fs::exists(set));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(sha256_file(folder / "Job100_Invoice200.pdf"), set_sha);
    EXPECT_EQ(sha256_file(folder / "Letter.pdf"), source_sha);
    EXPECT_EQ(sha256_file(result.target_backup), set_sha);
    EXPECT_EQ(sha256_file(result.source_backup), source_sha);
    // Nothing was joined, so the count is absent and becomes null in the JSON, which is not the
    // same as zero.
    EXPECT_EQ(result.pages_added, std::nullopt);
    EXPECT_EQ(Json(result)["pages_added"], Json());
    EXPECT_TRUE(result.destination_exists);
    EXPECT_TRUE(archive().hidden_files().empty());

    // The resolution log keeps the whole record; an Attention filing is not a filed follow-up.
    const Json stored = record_attention_resolution(database_.database(), "alice", Json(result));
    EXPECT_EQ(stored["operation_id"], result.operation_id);
    EXPECT_EQ(stored["archived_set_destination"], (folder / "Job100_Invoice200.pdf").string());
    EXPECT_TRUE(completed_follow_up_checksums(database_.database()).empty());
}

// After a follow-up is filed, further copies of it in the intake folder would be offered again, so
// they are removed with it. A path is removed only if it lies in the intake folder and has the
// filed content.
TEST_F(AttentionTest, FollowUpFilingRemovesItsIntakeCopies) {
    const std::string content = test::numbered_pdf_bytes(2, 101);
    write_bytes(archive().intake() / "Invoice.pdf", content);
    write_bytes(archive().intake() / "Invoice (2).pdf", content);
    make_numbered_pdf(archive().intake() / "Other.pdf", 1, 7);
    write_bytes(archive().attention() / "Same content.pdf", content);  // outside the intake folder
    const fs::path set = archive().add_set();

    const std::vector<FollowUpSource> sources = list_follow_up_sources(settings());
    ASSERT_EQ(sources.size(), 2u);
    const FollowUpSource& item = sources[0];
    ASSERT_EQ(item.filename, "Invoice.pdf");
    FilingPlan plan =
        preview_resolution(settings(), item.path, set.string(), "append", "", "", "after", SOURCE_AREA_FOLLOW_UP);
    // The caller hands the duplicates over; one real copy comes from the listing, and three more
    // paths are added that must be left alone.
    plan.duplicate_intake_paths = *item.duplicate_paths;
    // Same folder but other content, then same content outside the folder, then a path that does
    // not exist. All three are passed over without an error.
    plan.duplicate_intake_paths->push_back((archive().intake() / "Other.pdf").string());
    plan.duplicate_intake_paths->push_back((archive().attention() / "Same content.pdf").string());
    plan.duplicate_intake_paths->push_back((archive().intake() / "Never there.pdf").string());

    const FilingResult result = execute_resolution(plan);
    EXPECT_EQ(page_numbers(set), (std::vector<int>{1, 2, 3, 101, 102}));
    EXPECT_FALSE(fs::exists(archive().intake() / "Invoice.pdf"));
    EXPECT_FALSE(fs::exists(archive().intake() / "Invoice (2).pdf"));
    EXPECT_TRUE(fs::exists(archive().intake() / "Other.pdf"));
    EXPECT_TRUE(fs::exists(archive().attention() / "Same content.pdf"));
    EXPECT_EQ(result.duplicate_intake_removed, std::vector<std::string>{(archive().intake() / "Invoice (2).pdf").string()});
    EXPECT_TRUE(result.duplicate_intake_errors.empty());
    EXPECT_TRUE(result.source_removed_from_follow_up_intake);
    EXPECT_FALSE(result.source_removed_from_attention);
    // The record keeps the four paths it was given, while duplicate_intake_removed names just the
    // one that was deleted.
    EXPECT_EQ(Json(result)["duplicate_intake_paths"].size(), 4u);
    EXPECT_TRUE(list_follow_up_sources(settings()).size() == 1);

    const Json stored = record_attention_resolution(database_.database(), "alice", Json(result));
    EXPECT_EQ(stored["source_area"], "follow_up");
    const auto filed = completed_follow_up_checksums(database_.database());
    // Filed follow-ups are looked up by the hash of their content, so the same document is
    // recognised under another file name.
    ASSERT_EQ(filed.count(sha256_hex(content)), 1u);
    EXPECT_EQ(filed.at(sha256_hex(content)).destination_path, set.string());
    EXPECT_EQ(filed.at(sha256_hex(content)).completed_at, result.completed_at);
}

// Removing duplicates is the tidy-up after a filing that has already succeeded, so an error there
// is reported in the result and not thrown.
TEST_F(AttentionTest, AFailedDuplicateRemovalDoesNotFailTheFiling) {
    const std::string content = test::numbered_pdf_bytes(2, 101);
    write_bytes(archive().intake() / "Invoice.pdf", content);
    write_bytes(archive().intake() / "Invoice (2).pdf", content);
    const fs::path set = archive().add_set();
    const FollowUpSource item = list_follow_up_sources(settings()).at(0);
    FilingPlan plan = preview_resolution(settings(), item.path, set.string(), "supplementary", "Papers", "", "after",
                                         SOURCE_AREA_FOLLOW_UP);
    plan.duplicate_intake_paths = item.duplicate_paths;
    // The hook is called with the step name as the step begins, and throwing from it makes that
    // step fail.
    test::FaultHookGuard fault([](std::string_view step) {
        if (step.starts_with("attention.remove_duplicate")) throw RuntimeFailure("disk gone");
    });
    const FilingResult result = execute_resolution(plan);
    const std::string duplicate = (archive().intake() / "Invoice (2).pdf").string();
    // The message is made of the path, a colon and the error text, so it tells which copy is still
    // there.
    EXPECT_EQ(result.duplicate_intake_errors, std::vector<std::string>{duplicate + ": disk gone"});
    EXPECT_TRUE(result.duplicate_intake_removed.empty());
    EXPECT_TRUE(fs::exists(duplicate));
    EXPECT_TRUE(result.destination_exists);
}

// A source rewritten after its copies were made is kept: the filing fails before the
// source is deleted, and what it placed stays (a file in two places, never in none).
TEST_F(AttentionTest, ASourceRewrittenBeforeItsRemovalIsKept) {
    for (const char* action : {"supplementary", "append"}) {
        SCOPED_TRACE(action);
        Archive archive;
        const fs::path source = archive.add_attention("Letter.pdf");
        const fs::path set = archive.add_set();
        // An append takes no folder, and a supplementary filing needs one.
        const std::string folder = std::string(action) == "append" ? "" : "Papers";
        const FilingPlan plan =
            preview_resolution(archive.settings, source.string(), set.string(), action, folder, "", "after");
        const std::string rewritten = test::numbered_pdf_bytes(3, 301);
        // The change comes at the last moment, when the copies are verified and only the deletion
        // remains. The source therefore has to be checked again right at that step.
        test::FaultHookGuard rewrite([&](std::string_view step) {
            if (step.starts_with("attention.remove_source ")) write_file_atomic(source, rewritten);
        });
        EXPECT_EQ(error_text([&] { execute_resolution(plan); }), SOURCE_CHANGED);
        EXPECT_EQ(test::slurp(source), rewritten);
        // The joined or stored result is not taken back, and it holds the content that was planned
        // and not the rewritten one.
        if (std::string(action) == "append")
            EXPECT_EQ(page_numbers(set), (std::vector<int>{1, 2, 3, 101, 102}));
        else
            EXPECT_EQ(page_numbers(plan.destination_path), SOURCE_PAGES);
        EXPECT_TRUE(archive.hidden_files().empty());
    }
}

// A PDF can be filed straight from the scanned folder. The plan then speaks of a follow-up PDF,
// and the result marks the removal from Waiting instead of Attention.
TEST_F(AttentionTest, FilingFromWaiting) {
    const fs::path source = make_numbered_pdf(archive().scanned() / "Scan 14.pdf", 2, 101);
    const fs::path set = archive().add_set();
    const FilingPlan plan = preview_resolution(settings(), source.string(), set.string(), "supplementary", "Scans", "",
                                               "after", SOURCE_AREA_WAITING);
    EXPECT_EQ(plan.summary, "Move the selected archived Set into the chosen folder and store the follow-up PDF beside it.");
    const FilingResult result = execute_resolution(plan);
    EXPECT_TRUE(result.source_removed_from_waiting);
    EXPECT_FALSE(result.source_removed_from_attention);
    EXPECT_EQ(page_numbers(archive().set_folder() / "Scans" / "Scan 14.pdf"), SOURCE_PAGES);
}

TEST(FilingChecks, AChangeSincePreviewIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        const char* action;
        const char* area;
        // Makes one change between preview and execution, which is the gap these tests are about.
        std::function<void(const Archive&, const fs::path& source, const fs::path& set)> change;
        const char* message;
    };
    // One nanosecond is enough, because the plan stores times at that precision.
    const auto touch = [](const fs::path& path) { set_mtime_ns(path, file_mtime_ns(path) + 1); };
    // Size, time and content are each changed alone, so that none of the three checks can stand in
    // for another. Files that appear at a planned destination are covered as well, since writing
    // there would overwrite them.
    const Case cases[] = {
        {"source time", "append", "attention", [&](auto&, auto& s, auto&) { touch(s); }, SOURCE_CHANGED},
        {"source content, same size and time", "append", "attention",
         [](auto&, auto& s, auto&) { rewrite_keeping_size_and_time(s); }, SOURCE_CHANGED},
        {"source grown", "supplementary", "attention",
         [](auto&, auto& s, auto&) {
             // The time is put back after one byte is added, which leaves the size as the visible
             // difference besides the content.
             const std::int64_t time = file_mtime_ns(s);
             write_bytes(s, read_file(s) + "\n");
             set_mtime_ns(s, time);
         },
         SOURCE_CHANGED},
        {"source gone", "supplementary", "attention", [](auto&, auto& s, auto&) { fs::remove(s); }, SOURCE_CHANGED},
        {"Waiting source time", "append", "waiting", [&](auto&, auto& s, auto&) { touch(s); }, SOURCE_CHANGED},
        {"Set time", "append", "attention", [&](auto&, auto&, auto& t) { touch(t); }, SET_CHANGED},
        {"Set content, same size and time", "supplementary", "attention",
         [](auto&, auto&, auto& t) { rewrite_keeping_size_and_time(t); }, SET_CHANGED},
        {"Set gone", "append", "attention", [](auto&, auto&, auto& t) { fs::remove(t); }, SET_CHANGED},
        {"destination appeared", "supplementary", "attention",
         [](auto& a, auto&, auto&) { a.dir.write("sorted/Acme Ltd/2026/August/Papers/Letter.pdf", "new"); },
         DESTINATION_APPEARED},
        {"Set destination appeared", "supplementary", "attention",
         [](auto& a, auto&, auto&) { a.dir.write("sorted/Acme Ltd/2026/August/Papers/Job100_Invoice200.pdf", "new"); },
         DESTINATION_APPEARED},
        {"Set destination appeared as a dangling link", "supplementary", "attention",
         [](auto& a, auto&, auto&) {
             // A check that follows links would report that nothing exists here. The name is taken
             // all the same, so it has to count as occupied.
             fs::create_directories(a.set_folder() / "Papers");
             fs::create_symlink(a.root() / "nowhere", a.set_folder() / "Papers" / "Job100_Invoice200.pdf");
         },
         DESTINATION_APPEARED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Archive archive;
        const fs::path source = std::string(c.area) == "waiting"
                                    ? make_numbered_pdf(archive.scanned() / "Letter.pdf", 2, 101)
                                    : archive.add_attention("Letter.pdf");
        const fs::path set = archive.add_set();
        const FilingPlan plan =
            preview_resolution(archive.settings, source.string(), set.string(), c.action, "Papers", "", "after", c.area);
        c.change(archive, source, set);
        // Taken after the change, so the comparison shows only what execute_resolution did.
        const auto before = archive.snapshot();
        EXPECT_EQ(input_error_text([&] { execute_resolution(plan); }), c.message);
        EXPECT_EQ(archive.snapshot(), before);
        // Snapshots do not contain empty folders, so this makes sure that the refusal came before
        // a recovery folder was made.
        EXPECT_TRUE(archive.recovery_folders().empty());
    }
}

// A plan is plain data that can reach execution altered, so the need for a Set is checked there
// again and not just in the preview.
TEST(FilingChecks, APlanWithoutTheSetItNeedsIsRefused) {
    Archive archive;
    const fs::path source = archive.add_attention();
    const fs::path set = archive.add_set();
    FilingPlan plan = preview_resolution(archive.settings, source.string(), set.string(), "append");
    plan.target_path.clear();
    plan.target_size.reset();
    plan.target_modified_at.reset();
    EXPECT_EQ(input_error_text([&] { execute_resolution(plan); }), SET_REQUIRED);
    EXPECT_TRUE(archive.recovery_folders().empty());
}

// Corrupts the hidden in-progress copies in the folder of the copy being verified.
FaultHook corrupt_copy_at(std::string step_prefix) {
    // The prefix is captured by value because the hook is used after this function has returned.
    return [step_prefix](std::string_view step) {
        if (!step.starts_with(step_prefix)) return;
        // Cuts off the fixed step label and not step_prefix, which may already contain part of the
        // path. What remains is the destination, and the unfinished copy lies hidden in the same
        // folder. A prefix passed in must therefore begin with that label.
        const fs::path destination(std::string(step.substr(std::string_view("verified_copy.verify ").size())));
        for (const auto& entry : fs::directory_iterator(destination.parent_path())) {
            if (!entry.path().filename().string().starts_with(".")) continue;
            std::ofstream out(entry.path(), std::ios::binary | std::ios::app);
            // Appending alters both size and hash, so a verification by either one has to fail.
            out << "tampered";
        }
    };
}

TEST(FilingChecks, VerificationFailuresKeepEveryOriginal) {
    struct Case {
        const char* name;
        const char* action;
        // Built from the Archive because the paths to watch for are not known until the temporary
        // tree exists.
        std::function<FaultHook(const Archive&)> hook;
        const char* message;
    };
    const Case cases[] = {
        {"recovery copy of the source", "append",
         [](const Archive& a) { return corrupt_copy_at("verified_copy.verify " + a.recovery().string()); },
         RECOVERY_COPY_FAILED},
        {"recovery copy of the Set", "supplementary",
         [](const Archive&) -> FaultHook {
             // Lets the recovery copy of the source pass and corrupts only that of the Set,
             // recognised by the name it gets in the recovery folder.
             return [](std::string_view step) {
                 if (step.find("archive_original_") != std::string_view::npos) corrupt_copy_at("verified_copy.verify ")(step);
             };
         },
         RECOVERY_COPY_FAILED},
        {"supplementary copy", "supplementary",
         [](const Archive& a) {
             return corrupt_copy_at("verified_copy.verify " + (a.set_folder() / "Papers" / "Letter.pdf").string());
         },
         SUPPLEMENTARY_COPY_FAILED},
        {"moved Set", "supplementary",
         [](const Archive& a) {
             return corrupt_copy_at("verified_copy.verify " +
                                    (a.set_folder() / "Papers" / "Job100_Invoice200.pdf").string());
         },
         SET_MOVE_FAILED},
        {"joined pages", "append",
         [](const Archive&) {
             // Puts a valid PDF with one page where the joined file is, so opening it works and
             // the check of its pages has to notice that it is wrong.
             return [](std::string_view step) {
                 if (!step.starts_with("attention.merge_verify ")) return;
                 write_bytes(fs::path(std::string(step.substr(std::string_view("attention.merge_verify ").size()))),
                             test::numbered_pdf_bytes(1));
             };
         },
         MERGED_PAGES_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Archive archive;
        const fs::path source = archive.add_attention("Letter.pdf");
        const fs::path set = archive.add_set();
        const std::string source_sha = sha256_file(source);
        const std::string set_sha = sha256_file(set);
        const FilingPlan plan = preview_resolution(archive.settings, source.string(), set.string(), c.action, "Papers");
        {
            // The hook lasts for this block only, so the checks after it run without interference.
            test::FaultHookGuard guard(c.hook(archive));
            EXPECT_EQ(error_text([&] { execute_resolution(plan); }), c.message);
        }
        // Source and Set must both still be in place with their old bytes, whichever of the copies
        // failed.
        EXPECT_EQ(sha256_file(source), source_sha);
        EXPECT_EQ(sha256_file(set), set_sha);
        EXPECT_TRUE(archive.hidden_files().empty());
        // No half-finished filing may remain visible: when moving the Set fails, the source must
        // not be left in the new folder.
        EXPECT_FALSE(fs::exists(archive.set_folder() / "Papers" / "Letter.pdf"));
        // The recovery folder is kept after a failure.
        ASSERT_EQ(archive.recovery_folders().size(), 1u);
    }
}

// Changes while the filing runs: the copy that was verified must be of the planned content,
// and the Set is replaced only while it is still the one copied to the recovery folder.
TEST(FilingChecks, AChangeDuringTheFilingStopsItBeforeTheSetIsReplaced) {
    struct Case {
        const char* name;
        const char* step;  // the change is made when this step begins
        bool change_set;
        const char* message;
    };
    const Case cases[] = {
        {"source rewritten while copied", "verified_copy.write ", false, SOURCE_CHANGED},
        {"Set touched while joined", "attention.merge_verify ", true, SET_CHANGED},
        {"source touched while joined", "attention.merge_verify ", false, SOURCE_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Archive archive;
        const fs::path source = archive.add_attention("Letter.pdf");
        const fs::path set = archive.add_set();
        const FilingPlan plan = preview_resolution(archive.settings, source.string(), set.string(), "append");
        const fs::path changed = c.change_set ? set : source;
        // Limits the change to the first matching step. A second rewrite would flip the same bit
        // back and cancel the change.
        bool done = false;
        std::string changed_sha;
        {
            test::FaultHookGuard guard([&](std::string_view step) {
                if (done || !step.starts_with(c.step)) return;
                done = true;
                // Same file, new bytes of the same size, time put back.
                rewrite_keeping_size_and_time(changed);
                // In the two cases during the join the time moves by one nanosecond as well. In
                // the case during the copy the size and time stay equal, so only the hash of the
                // copy can reveal it.
                if (std::string(c.step) == "attention.merge_verify ") set_mtime_ns(changed, file_mtime_ns(changed) + 1);
                changed_sha = sha256_file(changed);
            });
            EXPECT_EQ(input_error_text([&] { execute_resolution(plan); }), c.message);
        }
        // Confirms that the awaited step really occurred and the change was made.
        ASSERT_TRUE(done);
        EXPECT_EQ(sha256_file(changed), changed_sha);  // the changed file is kept as it is now
        // When the Set was the changed file, its bytes have already been compared above; otherwise
        // it must still show its old pages, which proves it was not replaced.
        if (!c.change_set) {
            EXPECT_EQ(page_numbers(set), SET_PAGES);
        }
        EXPECT_TRUE(fs::exists(source));
        EXPECT_TRUE(archive.hidden_files().empty());
        EXPECT_EQ(archive.recovery_folders().size(), 1u);
    }
}

// Both problems pass the preview and come to light during execution, when the pages are read or
// the folder is made. The wording of the error is left open; what matters is that one occurs and
// the files are untouched.
TEST(FilingChecks, DamagedSourceAndBlockedFolderFailWithoutLoss) {
    {
        SCOPED_TRACE("damaged source PDF");
        Archive archive;
        // It has a PDF name and the start of a PDF header but no readable pages, so it can be
        // planned but not joined.
        const fs::path source = archive.dir.write("attention/Broken.pdf", "%PDF-1.7 not really");
        const fs::path set = archive.add_set();
        const std::string set_sha = sha256_file(set);
        const FilingPlan plan = preview_resolution(archive.settings, source.string(), set.string(), "append");
        EXPECT_NE(error_text([&] { execute_resolution(plan); }), "(no error)");
        EXPECT_EQ(sha256_file(set), set_sha);
        EXPECT_EQ(test::slurp(source), "%PDF-1.7 not really");
        EXPECT_TRUE(archive.hidden_files().empty());
    }
    {
        SCOPED_TRACE("a file where the folder must go");
        Archive archive;
        const fs::path source = archive.add_attention("Letter.pdf");
        const fs::path set = archive.add_set();
        // A plain file occupies the name of the folder, so the folder cannot be created, and the
        // file must survive with its content.
        archive.dir.write("sorted/Acme Ltd/2026/August/Papers", "a file");
        const std::string set_sha = sha256_file(set);
        const auto before_source = sha256_file(source);
        const FilingPlan plan = preview_resolution(archive.settings, source.string(), set.string(), "supplementary", "Papers");
        EXPECT_NE(error_text([&] { execute_resolution(plan); }), "(no error)");
        EXPECT_EQ(sha256_file(set), set_sha);
        EXPECT_EQ(sha256_file(source), before_source);
        EXPECT_EQ(test::slurp(archive.set_folder() / "Papers"), "a file");
        EXPECT_TRUE(archive.hidden_files().empty());
    }
}

// Fails each file step of a filing in turn and checks that no PDF was lost: every
// original is in place, at its new place, or in the recovery folder beside a complete
// replacement, and no temporary is left behind.
TEST(FilingFaults, EveryFailedStepLosesNothing) {
    struct Scenario {
        const char* name;
        const char* action;
        std::string folder;  // "" for append; "@set" for the Set's own folder
        const char* order;
    };
    const Scenario scenarios[] = {
        {"append after", "append", "", "after"},
        {"append before", "append", "", "before"},
        {"supplementary moving the Set", "supplementary", "Papers", "after"},
        {"supplementary beside the Set", "supplementary", "@set", "after"},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Builds the same starting point each time, so the steps of a later run follow the same
        // order as the recorded one. The temporary paths may differ, which is why a step is picked
        // by position and not by its text.
        auto prepare = [&](Archive& archive) {
            const fs::path source = archive.add_attention("Letter.pdf");
            const fs::path set = archive.add_set();
            std::string folder = scenario.folder == "@set" ? archive.set_folder().string() : scenario.folder;
            return preview_resolution(archive.settings, source.string(), set.string(), scenario.action, folder, "",
                                      scenario.order);
        };

        // The steps of a filing that succeeds.
        std::vector<std::string> steps;
        {
            Archive archive;
            const FilingPlan plan = prepare(archive);
            // The first run only records. The text is copied, since the view need not stay valid
            // after the call.
            test::FaultHookGuard guard([&](std::string_view step) { steps.emplace_back(step); });
            execute_resolution(plan);
        }
        ASSERT_GE(steps.size(), 6u);
        // The first step comes before anything is written. The special case for fail_at 0 below
        // depends on this.
        ASSERT_TRUE(steps.front().starts_with("attention.recovery_folder"));

        // One full run on a new archive for each recorded step, with a single failure in each.
        for (std::size_t fail_at = 0; fail_at < steps.size(); ++fail_at) {
            SCOPED_TRACE(steps[fail_at]);
            Archive archive;
            const FilingPlan plan = prepare(archive);
            const fs::path source(plan.source_path);
            const fs::path set(plan.target_path);
            const std::string source_sha = sha256_file(source);
            const std::string set_sha = sha256_file(set);
            const auto before = archive.snapshot();
            std::size_t call = 0;
            {
                test::FaultHookGuard guard([&](std::string_view) {
                    // The counter goes up with each step, so with fail_at 2 the first two pass and
                    // the third throws. Steps after that pass again, so any that belong to the
                    // clearing up are not disturbed.
                    if (call++ == fail_at) throw RuntimeFailure("injected fault");
                });
                EXPECT_EQ(error_text([&] { execute_resolution(plan); }), "injected fault");
            }

            EXPECT_TRUE(archive.hidden_files().empty());
            // No recovery folder exists yet at this point, so the tree must be exactly as before
            // and the checks below do not apply.
            if (fail_at == 0) {
                EXPECT_EQ(archive.snapshot(), before);
                EXPECT_TRUE(archive.recovery_folders().empty());
                continue;
            }
            ASSERT_EQ(archive.recovery_folders().size(), 1u);
            const fs::path recovery = archive.recovery_folders().front();
            // Every recovery copy made is a true copy.
            for (const auto& entry : fs::directory_iterator(recovery)) {
                const std::string name = entry.path().filename().string();
                // The start of the file name tells which hash to expect. This also covers a run
                // that stopped after the first of two copies.
                EXPECT_EQ(sha256_file(entry.path()), name.starts_with("source_original_") ? source_sha : set_sha) << name;
            }
            const bool source_copied = fs::exists(recovery / "source_original_Letter.pdf");
            const bool set_copied = fs::exists(recovery / "archive_original_Job100_Invoice200.pdf");

            // The source: in place, or stored at its destination with a recovery copy.
            if (!fs::exists(source)) {
                EXPECT_TRUE(source_copied);
                if (std::string(scenario.action) == "supplementary") {
                    EXPECT_EQ(sha256_file(plan.destination_path), source_sha);
                } else {
                    // Three pages of the Set and two of the source; the order is checked further
                    // down.
                    EXPECT_EQ(page_numbers(set).size(), 5u);
                }
            } else {
                EXPECT_EQ(sha256_file(source), source_sha);
            }
            // The Set: unchanged in place, or moved, or joined with a recovery copy.
            if (std::string(scenario.action) == "append") {
                // In an append the Set must exist at every point, since it is replaced in one go.
                // A different hash is allowed only if its old content is in the recovery folder
                // and the new file holds all five pages.
                if (sha256_file(set) != set_sha) {
                    EXPECT_TRUE(set_copied);
                    const std::vector<int> joined = std::string(scenario.order) == "after"
                                                        ? std::vector<int>{1, 2, 3, 101, 102}
                                                        : std::vector<int>{101, 102, 1, 2, 3};
                    EXPECT_EQ(page_numbers(set), joined);
                }
            } else if (!fs::exists(set)) {
                EXPECT_TRUE(set_copied);
                EXPECT_EQ(sha256_file(plan.archived_set_destination), set_sha);
            } else {
                EXPECT_EQ(sha256_file(set), set_sha);
            }
        }
    }
}

}  // namespace
}  // namespace ravlo
