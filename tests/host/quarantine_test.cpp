/*
 * Exercises the Quarantine feature end to end against real files in a temporary archive tree:
 * moving a PDF out of Waiting, restoring it, and listing what lies in Quarantine. Moves and
 * restores run in two stages: a preview checks the request and returns a plan, then an execute
 * call takes that plan and must refuse if the disk has changed in between. The fixture supplies
 * the folders, the settings map and PDFs with a fixed modification time. Fault hooks break off
 * named steps and clock guards pin timestamps, so that contents, messages and leftover files can
 * be compared exactly.
 */
#include "host/quarantine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/files.h"
#include "fixtures/guards.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {
namespace {

using test::make_numbered_pdf;
using test::slurp;

// The digits run down to single nanoseconds on purpose: a copy that kept only microseconds would
// end in 123'456'000 and fail the exact comparisons below.
constexpr std::int64_t BUNDLE_MTIME_NS = 1'767'225'600'123'456'789;  // 2026-01-01T00:00:00.123456789Z


// The parsed result is dereferenced without a check, so the text must be a valid ISO time.
TimePoint at(std::string_view text) { return *parse_iso(text); }

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper only; the
// calling test goes on. Expects a time at or after 1970, since a negative value would give a
// negative tv_nsec, which utimensat rejects.
void set_mtime_ns(const fs::path& path, std::int64_t ns) {
    struct timespec times[2];
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    // Access and modification time get the same value, because utimensat sets both from the array.
    times[1] = times[0];
    // With AT_SYMLINK_NOFOLLOW a link would be stamped itself and its target left alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives the names directly inside a folder, of whatever kind, so a forgotten temporary file shows
// up in a comparison. A missing folder gives the same empty list as an empty one; tests that care
// about the difference check fs::exists themselves.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Turns the outcome of a call into text, so that refusals can be compared by their exact message.
// Anything thrown that is not a std::exception passes through and fails the test.
template <class F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    // A marker rather than an empty string, so a call that wrongly succeeds reads clearly in the
    // failure output.
    return "(no error)";
}

// A real archive tree: scanned (Waiting), attention, sorted, quarantine.
class QuarantineTest : public ::testing::Test {
public:
    // Must stay the first member: members are initialised in order of declaration, and the paths
    // below are built from it.
    test::TempDir dir;
    // Resolved once here, because the tests compare complete path strings with the ones the code
    // under test returns.
    fs::path root = resolve_path(dir.path()) / "archive";
    fs::path scanned = root / "scanned";
    fs::path attention = root / "attention";
    fs::path sorted = root / "sorted";
    fs::path quarantine = root / "quarantine";
    SettingsMap settings;

    void SetUp() override {
        // Quarantine is left out on purpose. Tests rely on its absence to show that a preview
        // creates nothing and that a move makes the folder when it needs it.
        for (const auto& folder : {scanned, attention, sorted}) fs::create_directories(folder);
        settings = {{"scanned_path", scanned.string()},
                    {"attention_path", attention.string()},
                    {"sorted_path", sorted.string()},
                    {"quarantine_path", quarantine.string()}};
    }

    // Puts a PDF with the given number of pages in Waiting. The time is stamped after writing,
    // since writing the file would set it to the present.
    fs::path bundle(const std::string& name = "Bundle.pdf", int pages = 3) {
        fs::path path = make_numbered_pdf(scanned / name, pages);
        set_mtime_ns(path, BUNDLE_MTIME_NS);
        return path;
    }

    // A PDF quarantined by the move itself, at the given time.
    QuarantineMoveResult quarantined(const std::string& name, std::string_view when,
                                     const std::string& reason = "Damaged scan") {
        // A PDF already waiting under this name is used as it is. The round-trip test depends on
        // this: it makes a five-page file first, which a fresh bundle would replace with three
        // pages.
        fs::path path = fs::exists(scanned / name) ? scanned / name : bundle(name);
        // The guard lives until the function returns, so the preview and the move both run under
        // the pinned clock, and the caller gets its previous clock back.
        test::ClockGuard clock(at(when));
        return execute_move_to_quarantine(preview_move_to_quarantine(settings, path.string(), reason), "anna",
                                          "DESK-1");
    }
};

// ---------------------------------------------------------------------------------------
// Move preview

TEST_F(QuarantineTest, ReasonIsTrimmedAndLimitedTo500Characters) {
    // One Bundle serves all the cases, since a preview leaves it where it is.
    fs::path path = bundle();
    struct Case {
        std::string reason;
        std::string error;  // empty: accepted
    };
    // One character in two bytes of UTF-8. Five hundred of them make 1000 bytes and must still be
    // accepted, so the limit has to count characters and not bytes.
    const std::string e_acute = "\xc3\xa9";
    std::string five_hundred_wide;
    for (int i = 0; i < 500; ++i) five_hundred_wide += e_acute;
    // The boundary is tried from both sides. The padded case has 504 characters before trimming
    // and 500 after it, so it passes only if the length is measured on the trimmed text. The wide
    // text plus "x" has 501 characters and fails like the plain 501.
    const std::vector<Case> cases = {
        {"", "Enter a reason for moving this Bundle to Quarantine"},
        {" \t\n ", "Enter a reason for moving this Bundle to Quarantine"},
        {"\xe2\x80\x83", "Enter a reason for moving this Bundle to Quarantine"},  // em space
        {"  " + std::string(500, 'r') + "  ", ""},
        {std::string(501, 'r'), "Quarantine reason is too long"},
        {five_hundred_wide, ""},
        {five_hundred_wide + "x", "Quarantine reason is too long"},
    };
    for (const auto& c : cases) {
        // Shortens the label in failure output. Twenty bytes hold ten whole two-byte characters,
        // so the wide cases are not cut in mid-character.
        SCOPED_TRACE(c.reason.substr(0, 20));
        if (c.error.empty()) {
            auto plan = preview_move_to_quarantine(settings, path.string(), c.reason);
            EXPECT_EQ(plan.reason, trim(c.reason));
        } else {
            EXPECT_EQ(error_of([&] { preview_move_to_quarantine(settings, path.string(), c.reason); }), c.error);
        }
    }
    // Holds for the accepted reasons as well as the refused ones: neither kind writes to
    // Quarantine.
    EXPECT_TRUE(names_in(quarantine).empty());
}

TEST_F(QuarantineTest, MovePlanDescribesTheBundle) {
    // The upper-case extension must be accepted as a PDF and carried into the destination name
    // unchanged.
    fs::path path = bundle("Scan 01.PDF");
    auto plan = preview_move_to_quarantine(settings, path.string(), "  Wrong customer  ");
    Json json = plan;
    // Comparing the dumped text fixes the order of the keys along with their values. The time
    // stays a whole number of nanoseconds, and the reason appears trimmed.
    EXPECT_EQ(json.dump(), Json({{"action", "quarantine"},
                                 {"source_path", path.string()},
                                 {"destination_path", (quarantine / "Scan 01.PDF").string()},
                                 {"reason", "Wrong customer"},
                                 {"conflict", "None"},
                                 {"source_size", static_cast<std::int64_t>(fs::file_size(path))},
                                 {"source_modified_at", BUNDLE_MTIME_NS},
                                 {"summary", "Copy and verify the Bundle in Quarantine, then remove it from Waiting."}})
                               .dump());
    EXPECT_FALSE(fs::exists(quarantine)) << "a preview writes nothing";
}

TEST_F(QuarantineTest, MovePreviewRefusesAnythingButAPdfFileInsideWaiting) {
    bundle("Bundle.pdf");
    fs::path outside = make_numbered_pdf(dir / "outside" / "Other.pdf", 1);
    make_numbered_pdf(attention / "Review.pdf", 1);
    // Its path begins with the same characters as the Waiting folder, so a plain string-prefix
    // test would let it through; containment has to be decided by whole path components.
    make_numbered_pdf(root / "scanned-old" / "Old.pdf", 1);
    dir.write("archive/scanned/notes.txt", "text");
    // A folder with a PDF's name, to show that the extension alone is not enough.
    fs::create_directories(scanned / "Folder.pdf");
    fs::create_symlink(outside, scanned / "Link.pdf");
    // This link points to a valid Bundle inside Waiting and is still refused, so the rule is
    // against links as such, not merely against links that lead outside.
    fs::create_symlink(scanned / "Bundle.pdf", scanned / "Inner link.pdf");
    // Here the last component is an ordinary PDF and a folder on the way is the link. A check of
    // the final component alone would miss it.
    fs::create_symlink(dir / "outside", scanned / "linked");
    fs::create_symlink(dir / "nowhere.pdf", scanned / "Dangling.pdf");
    // The byte 0x0e differs from the full stop, 0x2e, only in the bit 0x20 that separates ASCII
    // upper and lower case. Lowering case by setting that bit would turn this name into one ending
    // in ".pdf".
    make_numbered_pdf(scanned / "Control\x0epdf", 1);  // '\x0e' is no full stop in any letter case

    // Each entry breaks a different rule but must give the same message. The second starts with
    // the Waiting path and leaves it through "..". The last holds a NUL byte: a C file call would
    // stop there and see the valid Bundle.pdf, while the full string says something else. The NUL
    // is added as a one-character string because a literal would end at it.
    const std::vector<std::string> refused = {
        (attention / "Review.pdf").string(),
        (scanned / ".." / "attention" / "Review.pdf").string(),
        (root / "scanned-old" / "Old.pdf").string(),
        outside.string(),
        (scanned / "notes.txt").string(),
        (scanned / "Folder.pdf").string(),
        (scanned / "Missing.pdf").string(),
        (scanned / "Link.pdf").string(),
        (scanned / "Inner link.pdf").string(),
        (scanned / "linked" / "Other.pdf").string(),
        (scanned / "Dangling.pdf").string(),
        (scanned / "Control\x0epdf").string(),
        scanned.string(),
        "",
        "Bundle.pdf",  // relative: never the working folder's file
        (scanned / "Bundle.pdf").string() + std::string(1, '\0') + "/../../../attention/Review.pdf",
    };
    for (const auto& source : refused) {
        SCOPED_TRACE(source);
        EXPECT_EQ(error_of([&] { preview_move_to_quarantine(settings, source, "reason"); }),
                  "The waiting Bundle is unavailable");
    }

    SettingsMap no_waiting = settings;
    // A setting of blanks counts as no Waiting folder, so no file can be inside it, even one that
    // passes under the normal settings.
    no_waiting["scanned_path"] = "  ";
    EXPECT_EQ(error_of([&] { preview_move_to_quarantine(no_waiting, (scanned / "Bundle.pdf").string(), "r"); }),
              "The waiting Bundle is unavailable");
    SettingsMap no_quarantine = settings;
    // The key is absent here rather than blank. The Bundle itself is valid, which leaves the
    // missing folder as the reason for the refusal.
    no_quarantine.erase("quarantine_path");
    EXPECT_EQ(error_of([&] { preview_move_to_quarantine(no_quarantine, (scanned / "Bundle.pdf").string(), "r"); }),
              "The Quarantine folder is not configured");
    // A Bundle in a sub-folder of Waiting is inside it.
    fs::path nested = make_numbered_pdf(scanned / "batch" / "Nested.pdf", 1);
    // The sub-folder is not carried over: batch/Nested.pdf goes directly into Quarantine as
    // Nested.pdf.
    EXPECT_EQ(preview_move_to_quarantine(settings, nested.string(), "r").destination_path, quarantine / "Nested.pdf");
}

TEST_F(QuarantineTest, TakenNamesAreNumberedAndNamedInTheConflictText) {
    // With the plain name and "(2)" both taken, the first free name is "(3)". The conflict text
    // still names the one originally wanted, Bundle.pdf.
    make_numbered_pdf(quarantine / "Bundle.pdf", 1);
    make_numbered_pdf(quarantine / "Bundle (2).pdf", 1);
    fs::path path = bundle();
    auto plan = preview_move_to_quarantine(settings, path.string(), "Duplicate");
    EXPECT_EQ(plan.destination_path, quarantine / "Bundle (3).pdf");
    EXPECT_EQ(plan.conflict, "Bundle.pdf exists; Ravlo will use Bundle (3).pdf.");

    auto result = execute_move_to_quarantine(plan, "anna", "");
    // The record takes the full name of the stored PDF, number and extension included, with
    // ".ravlo.json" added. Restore and listing pair the two files by this name.
    EXPECT_EQ(result.metadata_path, quarantine / "Bundle (3).pdf.ravlo.json");
    EXPECT_TRUE(fs::exists(quarantine / "Bundle (3).pdf.ravlo.json"));

    // A record left without its PDF also takes the name: it is never written over.
    dir.write("archive/quarantine/Other.pdf.ravlo.json", "{\"reason\": \"old\"}");
    fs::path other = bundle("Other.pdf");
    auto other_plan = preview_move_to_quarantine(settings, other.string(), "Duplicate");
    // No Other.pdf exists in Quarantine, so the number comes from the leftover record alone.
    EXPECT_EQ(other_plan.destination_path, quarantine / "Other (2).pdf");
    EXPECT_EQ(slurp(quarantine / "Other.pdf.ravlo.json"), "{\"reason\": \"old\"}");
}

// ---------------------------------------------------------------------------------------
// Move execution

TEST_F(QuarantineTest, MoveCopiesTheBundleWithItsRecordAndRemovesItFromWaiting) {
    fs::path path = bundle("Bundle.pdf", 4);
    // Read before the move, because the file is gone from Waiting afterwards.
    const std::string bytes = slurp(path);
    const std::string checksum = sha256_hex(bytes);
    auto plan = preview_move_to_quarantine(settings, path.string(), "Wrong customer \xe2\x80\x93 K\xc3\xb6ln");
    test::ClockGuard clock(at("2026-03-04T05:06:07.250000+00:00"));
    // The workstation name is given 50 characters over the 200 that the record is expected to
    // keep. An overlong name is cut, not refused, unlike an overlong reason.
    auto result = execute_move_to_quarantine(plan, "anna", std::string(250, 'W'));

    const fs::path moved = quarantine / "Bundle.pdf";
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(slurp(moved), bytes);
    EXPECT_EQ(file_mtime_ns(moved), BUNDLE_MTIME_NS) << "the copy keeps the Bundle's time";
    EXPECT_EQ(test::page_numbers(moved), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(names_in(quarantine), (std::vector<std::string>{"Bundle.pdf", "Bundle.pdf.ravlo.json"}))
        << "no temporary is left";
    // The id is 32 lower-case hex digits without hyphens. The version digit opens the third group
    // of a UUID, after 8 + 4 digits, which is index 12.
    EXPECT_EQ(result.record.operation_id.size(), 32u);
    EXPECT_EQ(result.record.operation_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(result.record.operation_id[12], '4') << "a version 4 UUID";

    // The record is compared byte for byte: two-space indent, keys in alphabetical order, and no
    // newline at the end. The path is inserted unescaped, so it must hold no character that JSON
    // would escape.
    const std::string expected_sidecar = "{\n"
                                         "  \"checksum\": \"" + checksum + "\",\n"
                                         "  \"operation_id\": \"" + result.record.operation_id + "\",\n"
                                         "  \"original_path\": \"" + path.string() + "\",\n"
                                         "  \"quarantined_at\": \"2026-03-04T05:06:07.250000+00:00\",\n"
                                         "  \"reason\": \"Wrong customer \\u2013 K\\u00f6ln\",\n"
                                         "  \"size_bytes\": " + std::to_string(bytes.size()) + ",\n"
                                         "  \"username\": \"anna\",\n"
                                         "  \"workstation\": \"" + std::string(200, 'W') + "\"\n"
                                         "}";
    EXPECT_EQ(slurp(quarantine / "Bundle.pdf.ravlo.json"), expected_sidecar);

    // The result is one flat object: the plan's fields come first, then those of the record, then
    // the outcome. The reason belongs to both plan and record but appears once, in the plan's
    // place.
    Json json = result;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"action", "source_path", "destination_path", "reason", "conflict",
                                              "source_size", "source_modified_at", "summary", "checksum",
                                              "operation_id", "original_path", "quarantined_at", "size_bytes",
                                              "username", "workstation", "completed_at",
                                              "source_removed_from_waiting", "destination_exists",
                                              "metadata_path"}));
    EXPECT_EQ(json["completed_at"], "2026-03-04T05:06:07.250000+00:00");
    EXPECT_EQ(json["checksum"], checksum);
    EXPECT_EQ(json["source_removed_from_waiting"], true);
    EXPECT_EQ(json["destination_exists"], true);
    EXPECT_EQ(json["metadata_path"], (quarantine / "Bundle.pdf.ravlo.json").string());
}

// Each case makes a valid plan, alters the disk as another program might, and then executes. The
// refusal must come with nothing written and with the altered state left as it was found.
TEST_F(QuarantineTest, MoveRefusesWhenTheBundleOrTheDestinationChangedAfterThePreview) {
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so the fixture is handed
        // in as an argument. Its members must be public for that, because these lambdas reach them
        // through a QuarantineTest reference.
        void (*change)(QuarantineTest&, const QuarantineMovePlan&);
        const char* error;
    };
    // A single nanosecond is enough to count as touched. The rewritten file gets its old time
    // back, so only its size or contents can give it away. The link appears with a target that
    // does not exist: following it would suggest a free name, yet the name is taken. In the last
    // case the PDF's name is free and only its record's name is not.
    const std::vector<Case> cases = {
        {"touched", [](QuarantineTest&, const QuarantineMovePlan& p) { set_mtime_ns(p.source_path, BUNDLE_MTIME_NS + 1); },
         "The waiting Bundle changed after the preview; preview it again"},
        {"rewritten, same time",
         [](QuarantineTest&, const QuarantineMovePlan& p) {
             test::make_numbered_pdf(p.source_path, 5);
             set_mtime_ns(p.source_path, BUNDLE_MTIME_NS);
         },
         "The waiting Bundle changed after the preview; preview it again"},
        {"removed", [](QuarantineTest&, const QuarantineMovePlan& p) { fs::remove(p.source_path); },
         "The waiting Bundle changed after the preview; preview it again"},
        {"destination appeared",
         [](QuarantineTest&, const QuarantineMovePlan& p) { test::make_numbered_pdf(p.destination_path, 1); },
         "The Quarantine destination changed; preview the action again"},
        {"destination link appeared",
         [](QuarantineTest& t, const QuarantineMovePlan& p) {
             fs::create_directories(t.quarantine);
             fs::create_symlink(t.dir / "nowhere", p.destination_path);
         },
         "The Quarantine destination changed; preview the action again"},
        {"record appeared",
         [](QuarantineTest& t, const QuarantineMovePlan& p) {
             fs::create_directories(t.quarantine);
             t.dir.write("archive/quarantine/" + p.destination_path.filename().string() + ".ravlo.json", "{}");
         },
         "The Quarantine destination changed; preview the action again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case placed there; otherwise the preview would choose "Bundle
        // (2).pdf" and the case would test another destination.
        fs::remove_all(quarantine);
        fs::path path = bundle();
        auto plan = preview_move_to_quarantine(settings, path.string(), "reason");
        std::vector<std::string> before;
        c.change(*this, plan);
        // Taken after the change, so that the file or link placed by the case itself counts as
        // already there.
        before = names_in(quarantine);
        std::string waiting_bytes = slurp(path);
        EXPECT_EQ(error_of([&] { execute_move_to_quarantine(plan, "anna", ""); }), c.error);
        EXPECT_EQ(names_in(quarantine), before) << "nothing new in quarantine";
        EXPECT_EQ(slurp(path), waiting_bytes) << "Waiting unchanged";
    }
}

// Breaks the move off at one step after another. Whatever had been written by then must be removed
// again, and the Bundle must keep both its bytes and its time.
TEST_F(QuarantineTest, AFailedMoveStepLeavesTheBundleInWaitingAndNothingInQuarantine) {
    const fs::path destination = quarantine / "Bundle.pdf";
    const fs::path sidecar = quarantine / "Bundle.pdf.ravlo.json";
    // Steps are matched by the exact text the hook receives, an operation name followed by a path.
    // That separates the two rename_no_replace steps, one for the PDF and one for its record, so
    // renaming a step or its temporary file means changing this list too.
    const std::vector<std::string> steps = {
        "write_file_atomic " + (quarantine / "Bundle.pdf.ravlo.json.tmp").string(),
        "verified_copy.write " + destination.string(),
        "verified_copy.verify " + destination.string(),
        "verified_copy.rename " + destination.string(),
        "rename_no_replace " + destination.string(),
        "rename_no_replace " + sidecar.string(),
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        fs::remove_all(quarantine);
        // An unrelated PDF that must survive: the clean-up may take away only what this move
        // wrote, not the whole folder.
        make_numbered_pdf(quarantine / "Earlier.pdf", 1);
        fs::path path = bundle();
        const std::string bytes = slurp(path);
        auto plan = preview_move_to_quarantine(settings, path.string(), "reason");
        // Without this flag, a step that never ran and a step whose failure was swallowed would
        // look alike, as both end in "(no error)".
        bool reached = false;
        // Installed after the preview, so that only the execution can meet the fault, and released
        // at the end of each round, before the next one sets up its files.
        test::FaultHookGuard hook([&](std::string_view name) {
            if (name == step) {
                reached = true;
                throw RuntimeFailure("disk failed");
            }
        });
        EXPECT_EQ(error_of([&] { execute_move_to_quarantine(plan, "anna", ""); }), "disk failed");
        EXPECT_TRUE(reached);
        EXPECT_EQ(slurp(path), bytes);
        EXPECT_EQ(file_mtime_ns(path), BUNDLE_MTIME_NS);
        // Neither the PDF, its record nor a temporary file may remain beside the earlier item.
        EXPECT_EQ(names_in(quarantine), std::vector<std::string>{"Earlier.pdf"});
    }
}

TEST_F(QuarantineTest, ABundleChangedDuringTheCopyIsKeptAndTheCopyWithdrawn) {
    fs::path path = bundle();
    auto plan = preview_move_to_quarantine(settings, path.string(), "reason");
    // This hook throws nothing; it rewrites the source while the record is being put in place. The
    // move must therefore compare the Bundle with the plan once more after that point and before
    // removing it, or the new pages would be lost.
    test::FaultHookGuard hook([&](std::string_view name) {
        if (name == "rename_no_replace " + (quarantine / "Bundle.pdf.ravlo.json").string()) {
            make_numbered_pdf(path, 7);  // a late writer
        }
    });
    EXPECT_EQ(error_of([&] { execute_move_to_quarantine(plan, "anna", ""); }),
              "The waiting Bundle changed after the preview; preview it again");
    // The seven pages of the late writer are kept, not the three that were previewed.
    EXPECT_EQ(test::page_numbers(path).size(), 7u);
    EXPECT_TRUE(names_in(quarantine).empty());
}

TEST_F(QuarantineTest, AFailedRemovalFromWaitingLeavesTheBundleInBothPlaces) {
    fs::path path = bundle();
    auto plan = preview_move_to_quarantine(settings, path.string(), "reason");
    // By the time of the removal the copy and its record are complete, so a failure here must not
    // undo them. It is reported through the result and not thrown: an exception from the call
    // below would fail the test.
    test::FaultHookGuard hook([&](std::string_view name) {
        if (name.starts_with("quarantine.remove_bundle")) throw RuntimeFailure("share went away");
    });
    auto result = execute_move_to_quarantine(plan, "anna", "");
    EXPECT_FALSE(result.source_removed_from_waiting);
    EXPECT_TRUE(result.destination_exists);
    // Both copies stay complete, so nothing is lost and the user can remove the waiting one later.
    EXPECT_EQ(slurp(path), slurp(quarantine / "Bundle.pdf"));
    EXPECT_TRUE(fs::exists(result.metadata_path));
}

// ---------------------------------------------------------------------------------------
// Restore

TEST_F(QuarantineTest, RestoreOriginalAndReturnToWaiting) {
    // Bundle (2).pdf in quarantine came from a customer folder that has gone since.
    const fs::path original = sorted / "Acme Ltd" / "2026" / "Bundle.pdf";
    // Occupies the plain name, so that the move below stores the Bundle as "Bundle (2).pdf".
    make_numbered_pdf(quarantine / "Bundle.pdf", 1);
    fs::path first = bundle();
    auto moved = execute_move_to_quarantine(preview_move_to_quarantine(settings, first.string(), "r"), "anna", "");
    const fs::path numbered = moved.plan.destination_path;
    ASSERT_EQ(numbered, quarantine / "Bundle (2).pdf");
    const std::string bytes = slurp(numbered);
    // Replaces the record written by the move with a minimal one that holds just a path and a
    // reason. The blanks around the path are there to be trimmed.
    dir.write("archive/quarantine/Bundle (2).pdf.ravlo.json",
              "{\"original_path\": \"  " + original.string() + "  \", \"reason\": \"Misfiled\"}");

    auto back = preview_restore(settings, numbered.string(), "return_to_waiting");
    // Returning to Waiting uses the name the PDF has in Quarantine now, "Bundle (2).pdf", and not
    // the "Bundle.pdf" of its recorded path.
    EXPECT_EQ(back.destination_path, scanned / "Bundle (2).pdf");
    EXPECT_EQ(back.conflict, "None");
    EXPECT_EQ(back.summary, "Return the PDF to Waiting so it can be processed again.");
    make_numbered_pdf(scanned / "Bundle (2).pdf", 1);
    back = preview_restore(settings, numbered.string(), "return_to_waiting");
    // The number is added after the whole stem and an existing one is not counted up, so the
    // result is "(2) (2)" and not "(3)".
    EXPECT_EQ(back.destination_path, scanned / "Bundle (2) (2).pdf");
    EXPECT_EQ(back.conflict, "Bundle (2).pdf exists; Ravlo will use Bundle (2) (2).pdf.");

    auto plan = preview_restore(settings, numbered.string(), "restore_original");
    Json json = plan;
    // The plan carries the recorded path twice: trimmed as the destination, and exactly as found,
    // blanks included, in recorded_original_path. The modification time is still the Bundle's
    // first one, as the move kept it.
    EXPECT_EQ(json.dump(),
              Json({{"action", "restore_original"},
                    {"source_path", numbered.string()},
                    {"metadata_path", (quarantine / "Bundle (2).pdf.ravlo.json").string()},
                    {"destination_path", original.string()},
                    {"recorded_original_path", "  " + original.string() + "  "},
                    {"reason", "Misfiled"},
                    {"conflict", "None"},
                    {"source_size", static_cast<std::int64_t>(bytes.size())},
                    {"source_modified_at", BUNDLE_MTIME_NS},
                    {"summary", "Restore the PDF to its recorded original location."}})
                  .dump());

    test::ClockGuard clock(at("2026-05-06T07:08:09+00:00"));
    auto result = execute_restore(plan);
    EXPECT_EQ(slurp(original), bytes) << "the customer and year folders are made again";
    EXPECT_EQ(file_mtime_ns(original), BUNDLE_MTIME_NS);
    EXPECT_EQ(names_in(original.parent_path()), std::vector<std::string>{"Bundle.pdf"});
    // Only the item that was there first is left; its similar name must not draw it into the
    // removal.
    EXPECT_EQ(names_in(quarantine), std::vector<std::string>{"Bundle.pdf"}) << "PDF and record gone";
    Json out = result;
    std::vector<std::string> tail;
    for (const auto& [key, value] : out.items()) tail.push_back(key);
    // Drops the ten keys of the plan, already checked above, and leaves those that the execution
    // adds.
    tail.erase(tail.begin(), tail.begin() + 10);
    EXPECT_EQ(tail, (std::vector<std::string>{"operation_id", "completed_at", "checksum",
                                              "source_removed_from_quarantine", "destination_exists"}));
    // A time in whole seconds is written without a fraction, whereas the quarter second in the
    // move test is written as ".250000".
    EXPECT_EQ(out["completed_at"], "2026-05-06T07:08:09+00:00");
    EXPECT_EQ(out["checksum"], sha256_hex(bytes));
    EXPECT_EQ(out["source_removed_from_quarantine"], true);
    EXPECT_EQ(out["destination_exists"], true);
    EXPECT_EQ(result.operation_id.size(), 32u);
}

// Sets up one quarantined PDF for each kind of unusable record, then tries the two recovery
// actions on them. Returning to Waiting needs a readable record but not a usable original path, so
// several items are refused for one action and accepted for the other.
TEST_F(QuarantineTest, RestorePreviewRefusals) {
    fs::path outside_pdf = make_numbered_pdf(dir / "outside" / "Lost.pdf", 1);
    make_numbered_pdf(quarantine / "Plain.pdf", 1);
    struct Record {
        const char* pdf;
        std::string sidecar;  // "-": none
    };
    // Array and Broken are not JSON objects, and the lone byte 0xf6 in Latin1 is not valid UTF-8.
    // Dotdot starts inside the sorted folder but climbs two levels and ends above the archive.
    // Prefix shares only its first characters with that folder, and Root names the folder itself
    // instead of a file in it. Quarantined points back into Quarantine, which is no place to
    // restore to.
    const std::vector<Record> records = {
        {"Good.pdf", "{\"original_path\": \"" + (attention / "Good.pdf").string() + "\"}"},
        {"Array.pdf", "[\"" + (scanned / "Array.pdf").string() + "\"]"},
        {"Broken.pdf", "{\"original_path\": "},
        {"Latin1.pdf", "{\"reason\": \"K\xf6ln\", \"original_path\": \"" + (scanned / "L.pdf").string() + "\"}"},
        {"Empty.pdf", "{\"original_path\": \"   \"}"},
        {"Number.pdf", "{\"original_path\": 12}"},
        {"Elsewhere.pdf", "{\"original_path\": \"" + outside_pdf.string() + "\"}"},
        {"Relative.pdf", "{\"original_path\": \"scanned/Relative.pdf\"}"},
        {"Dotdot.pdf", "{\"original_path\": \"" + (sorted / ".." / ".." / "Dotdot.pdf").string() + "\"}"},
        {"Prefix.pdf", "{\"original_path\": \"" + (root / "sorted-old" / "Prefix.pdf").string() + "\"}"},
        {"Root.pdf", "{\"original_path\": \"" + sorted.string() + "\"}"},
        {"Quarantined.pdf", "{\"original_path\": \"" + (quarantine / "Quarantined.pdf").string() + "\"}"},
        {"Linked.pdf", "{\"original_path\": \"" + (sorted / "linked" / "Linked.pdf").string() + "\"}"},
    };
    // The path recorded for Linked.pdf looks as if it lay in the sorted folder, but this link
    // takes it outside, so it has to be resolved before it is judged.
    fs::create_symlink(dir / "outside", sorted / "linked");
    for (const auto& r : records) {
        make_numbered_pdf(quarantine / r.pdf, 1);
        dir.write(std::string("archive/quarantine/") + r.pdf + ".ravlo.json", r.sidecar);
    }
    fs::create_symlink(outside_pdf, quarantine / "Link.pdf");
    // The link gets a valid record, which leaves its being a link as the reason for refusing it.
    dir.write("archive/quarantine/Link.pdf.ravlo.json", records[0].sidecar);
    // A folder stands where the record should be; it must count as no record and not end in some
    // other error.
    fs::create_directories(quarantine / "Dir.pdf.ravlo.json");
    make_numbered_pdf(quarantine / "Dir.pdf", 1);

    struct Case {
        std::string source;
        const char* action;
        const char* error;  // nullptr: accepted
    };
    const auto q = [&](const char* name) { return (quarantine / name).string(); };
    const char* unavailable = "The quarantined PDF is unavailable";
    const char* no_record = "This item has no valid Ravlo recovery record";
    const char* outside = "The recorded original location is outside the configured archive";
    // Actions must match exactly, letter case included. The record file itself is not accepted as
    // a PDF. Empty.pdf and Elsewhere.pdf show the split between the actions: each fails for
    // restore_original, with its own message, and passes for return_to_waiting, which ignores the
    // recorded location.
    const std::vector<Case> cases = {
        {q("Good.pdf"), "delete", "Choose a valid recovery action"},
        {q("Good.pdf"), "", "Choose a valid recovery action"},
        {q("Good.pdf"), "Restore_Original", "Choose a valid recovery action"},
        {q("Good.pdf"), "restore_original", nullptr},
        {q("Good.pdf.ravlo.json"), "return_to_waiting", unavailable},
        {outside_pdf.string(), "return_to_waiting", unavailable},
        {(quarantine / ".." / "scanned" / "x.pdf").string(), "return_to_waiting", unavailable},
        {q("Link.pdf"), "return_to_waiting", unavailable},
        {q("Missing.pdf"), "return_to_waiting", unavailable},
        {q("Plain.pdf"), "restore_original", no_record},
        {q("Plain.pdf"), "return_to_waiting", no_record},
        {q("Dir.pdf"), "return_to_waiting", no_record},
        {q("Array.pdf"), "return_to_waiting", no_record},
        {q("Broken.pdf"), "restore_original", no_record},
        {q("Latin1.pdf"), "return_to_waiting", no_record},
        {q("Empty.pdf"), "restore_original", "The original location was not recorded"},
        {q("Number.pdf"), "restore_original", "The original location was not recorded"},
        {q("Empty.pdf"), "return_to_waiting", nullptr},
        {q("Elsewhere.pdf"), "restore_original", outside},
        {q("Elsewhere.pdf"), "return_to_waiting", nullptr},
        {q("Relative.pdf"), "restore_original", outside},
        {q("Dotdot.pdf"), "restore_original", outside},
        {q("Prefix.pdf"), "restore_original", outside},
        {q("Root.pdf"), "restore_original", outside},
        {q("Quarantined.pdf"), "restore_original", outside},
        {q("Linked.pdf"), "restore_original", outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " " + c.action);
        // A null error means that the preview must succeed; its plan is checked in other tests.
        if (c.error) {
            EXPECT_EQ(error_of([&] { preview_restore(settings, c.source, c.action); }), c.error);
        } else {
            EXPECT_NO_THROW(preview_restore(settings, c.source, c.action));
        }
    }

    // The test uses the folders as configured now.
    SettingsMap moved = settings;
    // Good.pdf was recorded in the attention folder and passed above. Once the setting points
    // elsewhere the same record is refused, although the old folder still exists.
    moved["attention_path"] = (root / "attention-new").string();
    EXPECT_EQ(error_of([&] { preview_restore(moved, q("Good.pdf"), "restore_original"); }), outside);
    SettingsMap no_waiting = settings;
    no_waiting["scanned_path"] = "";
    EXPECT_EQ(error_of([&] { preview_restore(no_waiting, q("Good.pdf"), "return_to_waiting"); }),
              "The Waiting folder is not configured");
}

TEST_F(QuarantineTest, RestoreRefusesWhenThePdfOrTheDestinationChangedAfterThePreview) {
    struct Case {
        const char* name;
        // True changes the PDF in Quarantine after the preview; false places a file at the planned
        // destination.
        bool touch_source;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"pdf touched", true, "The quarantined PDF changed after the preview; preview it again"},
        {"destination appeared", false, "The recovery destination changed; preview the action again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved = quarantined("Bundle.pdf", "2026-01-02T00:00:00+00:00");
        auto plan = preview_restore(settings, moved.plan.destination_path.string(), "restore_original");
        if (c.touch_source) {
            // The step is 1000 nanoseconds, one microsecond, with the contents unchanged.
            set_mtime_ns(plan.source_path, BUNDLE_MTIME_NS + 1000);
        } else {
            // The name was free at the preview, so the plan has no number in it. Execution must
            // refuse and may neither overwrite the file nor pick another name without asking.
            make_numbered_pdf(plan.destination_path, 2);
        }
        EXPECT_EQ(error_of([&] { execute_restore(plan); }), c.error);
        EXPECT_TRUE(fs::exists(plan.source_path));
        EXPECT_TRUE(fs::exists(plan.metadata_path));
        if (!c.touch_source) {
            EXPECT_EQ(test::page_numbers(plan.destination_path).size(), 2u) << "not replaced";
        }
        // Both folders are emptied between cases. A PDF left in Waiting would be picked up by
        // quarantined() instead of a fresh Bundle, and one left in Quarantine would change the
        // stored name.
        fs::remove_all(quarantine);
        fs::remove_all(scanned);
        fs::create_directories(scanned);
    }
}

TEST_F(QuarantineTest, AFailedRestoreStepLeavesQuarantineUnchanged) {
    // The Review folder does not exist beforehand, so the restore has to make it as well as fill
    // it.
    const fs::path destination = attention / "Review" / "Bundle.pdf";
    // The same copy steps as in a move, aimed at the original location. A restored PDF gets no
    // record beside it, so no record step is listed.
    const std::vector<std::string> steps = {
        "verified_copy.write " + destination.string(),
        "verified_copy.verify " + destination.string(),
        "verified_copy.rename " + destination.string(),
        "rename_no_replace " + destination.string(),
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        fs::remove_all(quarantine);
        // Gives each round the same start, with the destination folder missing.
        fs::remove_all(attention / "Review");
        make_numbered_pdf(quarantine / "Bundle.pdf", 3);
        dir.write("archive/quarantine/Bundle.pdf.ravlo.json",
                  "{\"original_path\": \"" + destination.string() + "\"}");
        const std::string bytes = slurp(quarantine / "Bundle.pdf");
        auto plan = preview_restore(settings, (quarantine / "Bundle.pdf").string(), "restore_original");
        bool reached = false;
        test::FaultHookGuard hook([&](std::string_view name) {
            if (name == step) {
                reached = true;
                throw RuntimeFailure("disk failed");
            }
        });
        EXPECT_EQ(error_of([&] { execute_restore(plan); }), "disk failed");
        EXPECT_TRUE(reached);
        EXPECT_EQ(slurp(quarantine / "Bundle.pdf"), bytes);
        EXPECT_EQ(names_in(quarantine), (std::vector<std::string>{"Bundle.pdf", "Bundle.pdf.ravlo.json"}));
        // Also holds if the folder itself was made and left behind, since an empty and a missing
        // folder both give an empty list.
        EXPECT_TRUE(names_in(attention / "Review").empty()) << "no copy and no temporary at the destination";
    }
}

TEST_F(QuarantineTest, AFailedRemovalFromQuarantineKeepsThePdfWithItsRecord) {
    auto moved = quarantined("Bundle.pdf", "2026-01-02T00:00:00+00:00");
    auto plan = preview_restore(settings, moved.plan.destination_path.string(), "return_to_waiting");
    // Fails the removal of the PDF after it has been copied out. The record must then stay too:
    // without it the PDF left in Quarantine would be refused by later restores for having no valid
    // recovery record.
    test::FaultHookGuard hook([&](std::string_view name) {
        if (name.starts_with("quarantine.remove_pdf")) throw RuntimeFailure("share went away");
    });
    auto result = execute_restore(plan);
    EXPECT_FALSE(result.source_removed_from_quarantine);
    EXPECT_TRUE(result.destination_exists);
    EXPECT_EQ(slurp(plan.source_path), slurp(scanned / "Bundle.pdf"));
    EXPECT_TRUE(fs::exists(plan.metadata_path)) << "still recoverable";
    // Uses at(), so an empty listing fails with an exception instead of reading past the end.
    EXPECT_TRUE(list_quarantine(settings).items.at(0).recoverable);
}

// ---------------------------------------------------------------------------------------
// Listing

TEST_F(QuarantineTest, ListingShowsRecordsNewestFirstWithFallbacks) {
    quarantined("Old.pdf", "2026-01-01T09:00:00+00:00", "First");
    quarantined("New.pdf", "2026-02-01T09:00:00.5+00:00", "Second");
    // Placed by hand: no record; its time is the file's modification time.
    fs::path plain = make_numbered_pdf(quarantine / "Plain.PDF", 1);
    // Plain.PDF has no record, so this time decides its place in the list. The last three digits
    // are lost when it is shown in microseconds: .123456789 becomes .123456.
    set_mtime_ns(plain, 1'700'000'000'123'456'789);
    // A record whose original lies in the archive, one in Attention, one outside.
    make_numbered_pdf(quarantine / "Filed.pdf", 1);
    // The reason and the user are present but empty, and must get the same fallback texts as
    // fields that are missing altogether.
    dir.write("archive/quarantine/Filed.pdf.ravlo.json",
              "{\"original_path\": \"" + (sorted / "Acme" / "Filed.pdf").string() +
                  "\", \"quarantined_at\": \"2025-06-01T00:00:00+00:00\", \"reason\": \"\", \"username\": \"\"}");
    make_numbered_pdf(quarantine / "Review.pdf", 1);
    dir.write("archive/quarantine/Review.pdf.ravlo.json",
              "{\"original_path\": \"" + (attention / "Review.pdf").string() +
                  "\", \"quarantined_at\": \"2025-07-01T00:00:00+00:00\"}");
    make_numbered_pdf(quarantine / "Far.pdf", 1);
    dir.write("archive/quarantine/Far.pdf.ravlo.json",
              "{\"original_path\": \"/elsewhere/Far.pdf\", \"quarantined_at\": \"2025-08-01T00:00:00+00:00\"}");
    make_numbered_pdf(quarantine / "Bad.pdf", 1);
    dir.write("archive/quarantine/Bad.pdf.ravlo.json", "[1, 2]");
    // The record is valid JSON but not an object, so it is ignored and the file's time is used.
    // 1'600'000'000 seconds is 2020-09-13T12:26:40, which makes this the oldest item.
    set_mtime_ns(quarantine / "Bad.pdf", 1'600'000'000'000'000'000);
    // Skipped: a record without its PDF, other files, folders, links and deeper PDFs.
    dir.write("archive/quarantine/Gone.pdf.ravlo.json", "{\"quarantined_at\": \"2030-01-01T00:00:00+00:00\"}");
    dir.write("archive/quarantine/notes.txt", "x");
    fs::create_directories(quarantine / "Folder.pdf");
    make_numbered_pdf(quarantine / "deeper" / "Deep.pdf", 1);
    fs::create_symlink(quarantine / "Old.pdf", quarantine / "Link.pdf");
    make_numbered_pdf(quarantine / "Control\x0epdf", 1);

    auto listing = list_quarantine(settings);
    std::vector<std::string> order;
    std::int64_t total = 0;
    // The expected total is summed from the listed PDFs on disk, so a listing that added the size
    // of the records would not match.
    for (const auto& item : listing.items) {
        order.push_back(item.filename);
        total += static_cast<std::int64_t>(fs::file_size(item.path));
    }
    // Recorded times and file times are sorted together: five items dated by their records from
    // February 2026 back to June 2025, then two dated by their files in 2023 and 2020.
    EXPECT_EQ(order, (std::vector<std::string>{"New.pdf", "Old.pdf", "Far.pdf", "Review.pdf", "Filed.pdf",
                                               "Plain.PDF", "Bad.pdf"}));
    EXPECT_EQ(listing.count, 7);
    EXPECT_EQ(listing.total_size_bytes, total);
    EXPECT_EQ(listing.oldest_at, "2020-09-13T12:26:40+00:00");

    const auto& newest = listing.items[0];
    EXPECT_EQ(newest.path, quarantine / "New.pdf");
    // Half a second was given as ".5" and comes back with six digits.
    EXPECT_EQ(newest.quarantined_at, "2026-02-01T09:00:00.500000+00:00");
    EXPECT_EQ(newest.original_path, (scanned / "New.pdf").string());
    EXPECT_EQ(newest.original_area, "Waiting");
    EXPECT_EQ(newest.reason, "Second");
    EXPECT_EQ(newest.username, "anna");
    EXPECT_EQ(newest.workstation, "DESK-1");
    EXPECT_TRUE(newest.recoverable);

    struct Expect {
        std::size_t index;
        const char* area;
        const char* reason;
        const char* username;
        bool recoverable;
    };
    // Recoverable follows from having a valid record, not from where it points: Far.pdf at index 2
    // lies outside the archive, so its area is "Not recorded", yet it can still be returned to
    // Waiting. Plain.PDF and Bad.pdf have no usable record and are not recoverable. The sorted
    // folder is shown as "Archive".
    for (const auto& e : std::vector<Expect>{{2, "Not recorded", "Existing quarantine item", "Not recorded", true},
                                             {3, "Attention", "Existing quarantine item", "Not recorded", true},
                                             {4, "Archive", "Existing quarantine item", "Not recorded", true},
                                             {5, "Not recorded", "Existing quarantine item", "Not recorded", false},
                                             {6, "Not recorded", "Existing quarantine item", "Not recorded", false}}) {
        const auto& item = listing.items[e.index];
        SCOPED_TRACE(item.filename);
        EXPECT_EQ(item.original_area, e.area);
        EXPECT_EQ(item.reason, e.reason);
        EXPECT_EQ(item.username, e.username);
        EXPECT_EQ(item.workstation, "Not recorded");
        EXPECT_EQ(item.recoverable, e.recoverable);
    }
    EXPECT_EQ(listing.items[5].quarantined_at, "2023-11-14T22:13:20.123456+00:00");
    EXPECT_EQ(listing.items[5].original_path, "Not recorded");

    Json json = listing;
    EXPECT_EQ(json["items"][5].dump(),
              Json({{"path", (quarantine / "Plain.PDF").string()},
                    {"filename", "Plain.PDF"},
                    {"size_bytes", listing.items[5].size_bytes},
                    {"quarantined_at", "2023-11-14T22:13:20.123456+00:00"},
                    {"original_path", "Not recorded"},
                    {"original_area", "Not recorded"},
                    {"reason", "Existing quarantine item"},
                    {"username", "Not recorded"},
                    {"workstation", "Not recorded"},
                    {"recoverable", false}})
                  .dump());
}

TEST_F(QuarantineTest, AnEmptyOrUnreadableQuarantineFolderListsNothing) {
    // Every field is present even when there is nothing to list, and the oldest time is null, not
    // an empty string. The calls below are not wrapped, so an exception from any of them fails the
    // test.
    const std::string empty = "{\"items\":[],\"count\":0,\"total_size_bytes\":0,\"oldest_at\":null}";
    EXPECT_EQ(Json(list_quarantine(settings)).dump(), empty) << "missing folder";
    fs::create_directories(quarantine);
    EXPECT_EQ(Json(list_quarantine(settings)).dump(), empty) << "empty folder";
    dir.write("archive/not-a-folder", "x");
    SettingsMap file_setting = settings;
    file_setting["quarantine_path"] = (root / "not-a-folder").string();
    EXPECT_EQ(Json(list_quarantine(file_setting)).dump(), empty) << "a file where the folder should be";
    SettingsMap blank = settings;
    blank["quarantine_path"] = " ";
    make_numbered_pdf(quarantine / "X.pdf", 1);
    EXPECT_EQ(Json(list_quarantine(blank)).dump(), empty) << "no setting: never the working folder";
}

TEST_F(QuarantineTest, ATakenOriginalNameIsNumberedAndNeverReplaced) {
    auto moved = quarantined("Bundle.pdf", "2026-01-03T00:00:00+00:00");
    const std::string bytes = slurp(moved.plan.destination_path);
    // The move freed this name and a new scan took it before the preview. That leads to a numbered
    // destination; the same thing happening after the preview is a refusal, as tested above.
    make_numbered_pdf(scanned / "Bundle.pdf", 9);  // a new scan under the same name
    auto plan = preview_restore(settings, moved.plan.destination_path.string(), "restore_original");
    EXPECT_EQ(plan.destination_path, scanned / "Bundle (2).pdf");
    EXPECT_EQ(plan.conflict, "Bundle.pdf exists; Ravlo will use Bundle (2).pdf.");
    execute_restore(plan);
    // The nine pages of the new scan show that it was left alone while the old PDF came back
    // beside it.
    EXPECT_EQ(test::page_numbers(scanned / "Bundle.pdf").size(), 9u);
    EXPECT_EQ(slurp(scanned / "Bundle (2).pdf"), bytes);
    EXPECT_TRUE(names_in(quarantine).empty());
}

TEST_F(QuarantineTest, ARoundTripBringsTheSameBytesBackToWaiting) {
    fs::path path = bundle("Round.pdf", 5);
    const std::string bytes = slurp(path);
    // Moves the five-page file made above, because quarantined() finds it waiting under that name.
    auto moved = quarantined("Round.pdf", "2026-01-03T00:00:00+00:00");
    EXPECT_EQ(list_quarantine(settings).count, 1);
    auto result = execute_restore(preview_restore(settings, moved.plan.destination_path.string(), "restore_original"));
    // The move freed the original name, so the PDF returns to exactly the same path, without a
    // number.
    EXPECT_EQ(result.plan.destination_path, path);
    EXPECT_EQ(slurp(path), bytes);
    // The time has survived two copies, out of Waiting and back, to the nanosecond.
    EXPECT_EQ(file_mtime_ns(path), BUNDLE_MTIME_NS);
    EXPECT_TRUE(names_in(quarantine).empty());
    EXPECT_EQ(list_quarantine(settings).count, 0);
}

}  // namespace
}  // namespace ravlo
