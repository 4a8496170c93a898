/*
 * Exercises the file helpers on real files: hashing, link-aware checks, verified copies and
 * writes, renames that refuse a taken target, atomic writes and path resolution. Tests that touch
 * the disk build their own TempDir, so they share no state and need no order. A FaultHookGuard
 * installs a callback that receives step names such as "verified_copy.rename <target>" while a
 * helper runs, which lets a test damage, block or abort the work at an exact point. Afterwards the
 * folder is listed and the files read back, because a left-over temporary counts as a failure just
 * like wrong bytes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "fixtures/guards.h"
#include "fixtures/temp_dir.h"

namespace ravlo {
namespace {

using test::slurp;
using test::TempDir;

// Sorted, because directory_iterator gives entries in no fixed order and the callers compare whole
// lists. Names with a leading dot are included, so a forgotten temporary shows up. A missing
// folder makes the iterator throw.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links, since it uses stat and not lstat. EXPECT is used because ASSERT needs a void
// function; after a failed stat the zeroed struct gives time 0.
struct timespec mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

// Sets access and modification time to the same value. The ASSERT ends this function, not the
// calling test, which goes on with the old time after a failure.
void set_mtime(const fs::path& path, long seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// ---------------------------------------------------------------------------------------

TEST(Sha256, KnownVectors) {
    struct Case {
        // A std::string and not a char pointer, because one vector has a zero byte in the middle;
        // its length of 3 is given explicitly, as a plain literal would end after "a".
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest);
        // The same name is rewritten for each vector, so the file digest has to follow the current
        // contents.
        EXPECT_EQ(sha256_file(dir.write("vector.bin", c.input)), c.digest);
    }
}

TEST(Sha256, FileLargerThanOneChunk) {
    TempDir dir;
    // One million 'a' is the classic vector; 3 MiB + 17 bytes crosses several chunk borders.
    auto million = dir.write("million.txt", std::string(1000000, 'a'));
    EXPECT_EQ(sha256_file(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // 3,145,745 bytes. The size is odd, so a reader with a power-of-two chunk ends on a short
    // read, which must be hashed by its real length.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The product alone repeats every 256 bytes; mixing in the index shifted by 11 changes the
    // bytes every 2,048. Byte 0 is 0 and byte 2048 is 0 ^ 1 = 1, so the blocks on both sides of
    // that border differ.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 11));
    auto file = dir.write("big.bin", big);
    EXPECT_EQ(sha256_file(file), sha256_hex(big));
    // An unreadable file is an error and does not yield the digest of zero bytes.
    EXPECT_THROW(sha256_file(dir / "missing.bin"), RuntimeFailure);
}

// ---------------------------------------------------------------------------------------

TEST(FileKinds, FollowLinksToFilesAndFolders) {
    TempDir dir;
    const fs::path file = dir.write("a.pdf", "x");
    const fs::path folder = dir / "folder";
    fs::create_directories(folder);
    fs::create_symlink(file, dir / "file-link");
    fs::create_symlink(folder, dir / "folder-link");
    // The link exists but leads nowhere. Both checks must answer false for it, exactly as for a
    // path that is absent, and must not throw.
    fs::create_symlink(dir / "missing", dir / "dangling");
    struct Case {
        fs::path path;
        bool file, folder;
    };
    const Case cases[] = {
        {file, true, false},          {folder, false, true},         {dir / "file-link", true, false},
        {dir / "folder-link", false, true}, {dir / "dangling", false, false}, {dir / "missing", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_file_following_links(c.path), c.file) << c.path;
        EXPECT_EQ(is_folder_following_links(c.path), c.folder) << c.path;
    }
}

TEST(InProgressPath, HiddenBesideTargetWithRandomSuffix) {
    TempDir dir;
    auto target = dir / "Invoice 1.pdf";
    auto a = in_progress_path(target);
    auto b = in_progress_path(target);
    // The temporary lies in the target's own folder, so the final rename stays within one file
    // system and can be a single atomic step.
    EXPECT_EQ(a.parent_path(), dir.path());
    EXPECT_NE(a, b);
    const std::string name = a.filename().string();
    const std::string prefix = ".Invoice 1.pdf.";
    // 15 characters of prefix, 32 hex digits and 4 for ".tmp" make 51. This is an ASSERT because
    // the substr calls below count on that length.
    ASSERT_EQ(name.size(), prefix.size() + 32 + 4);
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // The cast matters: isxdigit is undefined for a negative char.
    for (char c : name.substr(prefix.size(), 32)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)));
}

// ---------------------------------------------------------------------------------------

TEST(VerifiedCopy, CopiesBytesAndNanosecondTimeAndLeavesNoTemporary) {
    TempDir dir;
    std::string content(2 * 1024 * 1024 + 5, 'x');
    // One byte that differs from the rest, so that a copy with misplaced blocks would not compare
    // equal by chance.
    content[12345] = 'y';
    auto src = dir.write("in/Bundle.pdf", content);
    // The nanosecond part uses all nine digits, so a copy that keeps whole seconds or microseconds
    // fails the check below.
    set_mtime(src, 1700000000, 123456789);
    // Neither "out" nor "deeper" exists yet; verified_copy has to create the target's parent
    // folders.
    auto dst = dir / "out/deeper/Bundle.pdf";

    std::string hash = verified_copy(src, dst);
    EXPECT_EQ(hash, sha256_hex(content));
    EXPECT_EQ(slurp(dst), content);
    auto t = mtime_of(dst);
    EXPECT_EQ(t.tv_sec, 1700000000);
    EXPECT_EQ(t.tv_nsec, 123456789);
    // The hidden in-progress file would be listed here too, so one name proves that it was renamed
    // and not left beside the target.
    EXPECT_EQ(names_in(dst.parent_path()), std::vector<std::string>{"Bundle.pdf"});
}

// With the source's hash given, the copy must match that hash: a source that no longer
// holds what was hashed is refused, and nothing is placed.
TEST(VerifiedCopy, CopyMustMatchTheHashTheCallerTook) {
    TempDir dir;
    const std::string content(300000, 'b');
    auto src = dir.write("in/Bundle.pdf", content);
    VerifiedCopyOptions options;
    options.expected_sha256 = sha256_hex(content);
    // The returned digest is that of the copied contents, so it equals the expected one whenever
    // the copy is accepted.
    EXPECT_EQ(verified_copy(src, dir / "out/a.pdf", options), sha256_hex(content));
    EXPECT_EQ(slurp(dir / "out/a.pdf"), content);

    dir.write("in/Bundle.pdf", content + "a page more");  // rewritten after it was hashed
    options.verification_message = "Bundle changed";
    // A try block and not EXPECT_THROW, because the text of the exception is checked too:
    // verification_message replaces the standard wording.
    try {
        verified_copy(src, dir / "out/b.pdf", options);
        FAIL() << "a copy of other contents was accepted";
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), "Bundle changed");
    }
    // Neither b.pdf nor its temporary may remain, while the earlier accepted copy stays.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"a.pdf"});
}

// Bytes in memory get the same treatment as a copied file: through the hidden name,
// read back and checked, never over an existing file, nothing left behind on a failure.
TEST(VerifiedWrite, WritesChecksAndNeverReplaces) {
    TempDir dir;
    const std::string bytes(3 * 1024 * 1024 + 7, 's');
    const fs::path dst = dir / "out/deeper/Set.pdf";
    EXPECT_EQ(verified_write(bytes, dst), sha256_hex(bytes));
    EXPECT_EQ(slurp(dst), bytes);
    // Parent folders were created on the way and the temporary is gone.
    EXPECT_EQ(names_in(dst.parent_path()), std::vector<std::string>{"Set.pdf"});
    // A second write to the same target fails although its bytes are valid; the next check shows
    // the first contents unchanged.
    EXPECT_THROW(verified_write("other", dst), RuntimeFailure);
    EXPECT_EQ(slurp(dst), bytes);

    // A checksum that the bytes do not have (the caller's, taken earlier) is refused.
    VerifiedCopyOptions options;
    // The digest of a different text than the one written below, so the comparison has to fail
    // with the message given here.
    options.expected_sha256 = sha256_hex("what was cut");
    options.verification_message = "Set changed";
    try {
        verified_write("something else", dir / "out/other.pdf", options);
        FAIL() << "bytes with another checksum were placed";
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), "Set changed");
    }
    // A copy that is damaged on disk before it is read back is refused and removed.
    test::FaultHookGuard guard([&](std::string_view step) {
        // verified_write reports its steps under the verified_copy names, so the hook matches on
        // that prefix. The step comes after the temporary is written and before it is read back.
        if (!step.starts_with("verified_copy.verify ")) return;
        // The temporary's random name can't be known here, so it is found by its leading dot.
        // TempDir::write takes a path relative to the folder, hence fs::relative.
        for (const auto& entry : fs::directory_iterator(dir / "out"))
            if (entry.path().filename().string().starts_with(".")) dir.write(fs::relative(entry.path(), dir.path()).string(), "damaged");
    });
    EXPECT_THROW(verified_write("fine bytes", dir / "out/third.pdf"), RuntimeFailure);
    // other.pdf, third.pdf and their temporaries must all be absent. Set.pdf lies one level lower
    // and is not listed.
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"deeper"}));
}

TEST(VerifiedCopy, RefusesExistingTargetsOfEveryKind) {
    TempDir dir;
    auto src = dir.write("src.pdf", "new bytes");
    auto file = dir.write("out/file.pdf", "old bytes");
    fs::create_directory(dir / "out/folder.pdf");
    fs::create_symlink(dir / "nowhere", dir / "out/dangling.pdf");

    // The dangling link is the subtle case: fs::exists calls it free, and writing through it would
    // create "nowhere" outside the intended name. The check after the loop makes sure that this
    // did not happen.
    for (const char* name : {"file.pdf", "folder.pdf", "dangling.pdf"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(verified_copy(src, dir / "out" / name), RuntimeFailure);
    }
    EXPECT_EQ(slurp(file), "old bytes");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{"dangling.pdf", "file.pdf", "folder.pdf"}));
}

TEST(VerifiedCopy, TargetAppearingDuringTheCopyIsNotOverwritten) {
    TempDir dir;
    auto src = dir.write("src.pdf", "new bytes");
    auto dst = dir / "out/Set.pdf";
    // The target is created at the rename step, after the copy has been written and verified. A
    // check made at the start has already passed by then, so the refusal must come from the rename
    // itself.
    test::FaultHookGuard guard([&](std::string_view step) {
        if (step == "verified_copy.rename " + dst.string()) dir.write("out/Set.pdf", "someone else");
    });
    EXPECT_THROW(verified_copy(src, dst), RuntimeFailure);
    EXPECT_EQ(slurp(dst), "someone else");
    // One name means that the loser's temporary was removed, although the target belongs to
    // someone else.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"Set.pdf"});
}

TEST(VerifiedCopy, CorruptedCopyFailsWithItsMessageAndIsRemoved) {
    TempDir dir;
    auto src = dir.write("src.pdf", std::string(5000, 'p'));
    auto dst = dir / "out/Set 1.pdf";
    // Flip one byte of the finished in-progress file before it is read back.
    test::FaultHookGuard guard([&](std::string_view step) {
        // The full step string is compared, target included. The guard stays in place for the rest
        // of the test, so the second copy below is damaged as well.
        if (step != "verified_copy.verify " + dst.string()) return;
        // At this step the folder holds just the in-progress file, so no filter on the name is
        // needed.
        for (const auto& entry : fs::directory_iterator(dir / "out")) {
            std::string bytes = slurp(entry.path());
            // The source is 5,000 times 'p', so index 100 exists and 'q' is a real change of the
            // same length; a comparison of sizes alone would miss it.
            bytes[100] = 'q';
            dir.write(fs::relative(entry.path(), dir.path()).string(), bytes);
        }
    });
    try {
        verified_copy(src, dst);
        FAIL() << "a corrupted copy was accepted";
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), "Copy verification failed for Set 1.pdf.");
    }
    // The empty folder also matters for the second attempt: a left-over target would be refused
    // for existing, before the custom message could be seen.
    EXPECT_TRUE(names_in(dir / "out").empty());

    VerifiedCopyOptions options;
    options.verification_message = "Recovery-copy verification failed";
    try {
        verified_copy(src, dst, options);
        FAIL() << "a corrupted copy was accepted";
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), "Recovery-copy verification failed");
    }
    EXPECT_TRUE(names_in(dir / "out").empty());
}

TEST(VerifiedCopy, FailureAtEachStepLeavesTargetUntouchedAndNoTemporary) {
    // Aborts the copy at each of its three named steps in turn: before writing, before reading
    // back and before renaming. Each round gets a fresh folder.
    for (const char* step : {"verified_copy.write", "verified_copy.verify", "verified_copy.rename"}) {
        SCOPED_TRACE(step);
        TempDir dir;
        auto src = dir.write("src.pdf", "payload");
        auto dst = dir / "out/Set.pdf";
        // Created up front so that names_in can list it even when the copy stops before making the
        // target's folder.
        fs::create_directories(dir / "out");
        test::FaultHookGuard guard([&](std::string_view s) {
            // The exception leaves the hook and passes through verified_copy, which must clean up
            // on the way. The target is part of the comparison, so other steps run undisturbed.
            if (s == std::string(step) + " " + dst.string()) throw RuntimeFailure("injected");
        });
        EXPECT_THROW(verified_copy(src, dst), RuntimeFailure);
        EXPECT_TRUE(names_in(dir / "out").empty());
        EXPECT_EQ(slurp(src), "payload");
    }
}

TEST(VerifiedCopy, ReplaceExistingAndCustomTemporary) {
    TempDir dir;
    auto src = dir.write("src.pdf", "fresh");
    auto dst = dir.write("out/state.pdf", "stale");
    VerifiedCopyOptions options;
    options.replace_existing = true;
    // A temporary name chosen by the caller, beside the target as with the random one.
    options.temp_path = dir / "out/.op123.tmp";
    bool saw_temp = false;
    test::FaultHookGuard guard([&](std::string_view step) {
        // Looks for the temporary just before the rename, the last moment at which it exists.
        // saw_temp also proves that the hook ran at all.
        if (step.starts_with("verified_copy.rename")) saw_temp = fs::exists(dir / "out/.op123.tmp");
    });
    verified_copy(src, dst, options);
    EXPECT_TRUE(saw_temp);
    EXPECT_EQ(slurp(dst), "fresh");
    // The old file was replaced in place and the chosen temporary was moved, not copied.
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"state.pdf"});
}

TEST(VerifiedCopy, RefusesMissingSourceAndFolderSource) {
    TempDir dir;
    fs::create_directories(dir / "a folder");
    EXPECT_THROW(verified_copy(dir / "missing.pdf", dir / "out/x.pdf"), RuntimeFailure);
    EXPECT_THROW(verified_copy(dir / "a folder", dir / "out/y.pdf"), RuntimeFailure);
    // names_in throws for a missing folder, so this line also depends on "out" having been created
    // before the sources were refused.
    EXPECT_TRUE(names_in(dir / "out").empty());
    // A file where the target's folder must go.
    auto src = dir.write("src.pdf", "x");
    dir.write("blocker", "file");
    // "blocker" is a regular file, so the target's parent can't be made. The failure arrives as
    // RuntimeFailure and not as a filesystem_error.
    EXPECT_THROW(verified_copy(src, dir / "blocker/z.pdf"), RuntimeFailure);
}

// ---------------------------------------------------------------------------------------

TEST(UniquePath, FirstFreeNumberIncludingGapsAndLinks) {
    TempDir dir;
    // A free path comes back unchanged. Numbering starts at 2, as the unnumbered file counts as
    // the first.
    EXPECT_EQ(unique_path(dir / "Invoice.pdf"), dir / "Invoice.pdf");
    dir.write("Invoice.pdf", "1");
    EXPECT_EQ(unique_path(dir / "Invoice.pdf"), dir / "Invoice (2).pdf");
    dir.write("Invoice (2).pdf", "2");
    dir.write("Invoice (4).pdf", "4");
    // 2 and 4 are taken and 3 is not: the search takes the first gap, not the highest number plus
    // one.
    EXPECT_EQ(unique_path(dir / "Invoice.pdf"), dir / "Invoice (3).pdf");
    // A dangling link occupies its name too. With 2, 3 and 4 now taken, the next answer is 5.
    fs::create_symlink(dir / "gone", dir / "Invoice (3).pdf");
    EXPECT_EQ(unique_path(dir / "Invoice.pdf"), dir / "Invoice (5).pdf");
    fs::create_directory(dir / "Report");
    EXPECT_EQ(unique_path(dir / "Report"), dir / "Report (2)");
}

TEST(UniquePath, GivesUpBelowTenThousand) {
    TempDir dir;
    dir.write("A.pdf", "");
    // Fills the numbers 2 to 9999; with A.pdf itself no candidate below 10000 is left. Each
    // descriptor is closed at once, since thousands of open ones would pass the process limit.
    for (int n = 2; n < 10000; ++n) ::close(::open((dir / ("A (" + std::to_string(n) + ").pdf")).c_str(), O_CREAT | O_WRONLY, 0644));
    try {
        unique_path(dir / "A.pdf");
        FAIL() << "expected a failure";
    } catch (const RuntimeFailure& e) {
        EXPECT_STREQ(e.what(), "No safe unused filename is available for A.pdf.");
    }
}

// ---------------------------------------------------------------------------------------

TEST(RenameNoReplace, MovesWhenFree) {
    TempDir dir;
    auto from = dir.write("a.pdf", "A");
    rename_no_replace(from, dir / "b.pdf");
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(slurp(dir / "b.pdf"), "A");
}

TEST(RenameNoReplace, LinkFallbackMovesAndRefusesLikeTheRename) {
    TempDir dir;
    auto from = dir.write("a.pdf", "A");
    // Calls the fallback directly, so it is tested also where the file system supports the
    // no-replace rename.
    rename_no_replace_by_link(from, dir / "b.pdf");
    EXPECT_FALSE(path_exists(from));
    EXPECT_EQ(slurp(dir / "b.pdf"), "A");

    auto again = dir.write("c.pdf", "C");
    fs::create_symlink(dir / "nowhere", dir / "dangling.pdf");
    EXPECT_THROW(rename_no_replace_by_link(again, dir / "b.pdf"), RuntimeFailure);
    EXPECT_THROW(rename_no_replace_by_link(again, dir / "dangling.pdf"), RuntimeFailure);
    EXPECT_EQ(slurp(dir / "b.pdf"), "A");
    EXPECT_EQ(slurp(again), "C");
    EXPECT_FALSE(path_exists(dir / "nowhere"));

    // Folders can't be hard-linked, so they need their own handling. "taken" is an empty folder,
    // which a plain POSIX rename of a folder would silently replace; here it must be refused.
    fs::create_directories(dir / "folder/inner");
    fs::create_directories(dir / "taken");
    EXPECT_THROW(rename_no_replace_by_link(dir / "folder", dir / "taken"), RuntimeFailure);
    rename_no_replace_by_link(dir / "folder", dir / "moved");
    EXPECT_TRUE(fs::is_directory(dir / "moved/inner"));
}

TEST(RenameNoReplace, RefusesTargetThatAppeared) {
    struct Case {
        const char* name;
        // A plain function pointer is enough: the lambdas below capture nothing and get the folder
        // and the target as arguments.
        void (*make)(const TempDir&, const fs::path&);
    };
    const Case cases[] = {
        {"file", [](const TempDir& d, const fs::path& p) { d.write(p.filename().string(), "theirs"); }},
        {"folder", [](const TempDir&, const fs::path& p) { fs::create_directory(p); }},
        {"empty folder for a folder",
         [](const TempDir&, const fs::path& p) { fs::create_directory(p); }},
        {"dangling link", [](const TempDir& d, const fs::path& p) { fs::create_symlink(d / "nowhere", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path from = dir / "source";
        // This case needs a folder as the source, because a plain rename replaces an empty folder
        // just when the source is a folder as well.
        if (std::string(c.name) == "empty folder for a folder")
            fs::create_directory(from);
        else
            dir.write("source", "mine");
        auto to = dir / "target";
        c.make(dir, to);
        EXPECT_THROW(rename_no_replace(from, to), RuntimeFailure);
        // A refused rename must leave the source where it was, whichever kind of target stood in
        // the way.
        EXPECT_TRUE(path_exists(from));
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        // is_regular_file follows links, so links are excluded explicitly; just the "file" case
        // has contents to compare.
        if (fs::is_regular_file(to) && !fs::is_symlink(to)) {
            EXPECT_EQ(slurp(to), "theirs");
        }
    }
}

TEST(PathExists, CountsDanglingLinks) {
    TempDir dir;
    fs::create_symlink(dir / "nowhere", dir / "link");
    EXPECT_TRUE(path_exists(dir / "link"));
    EXPECT_FALSE(path_exists(dir / "nowhere"));
    dir.write("file", "x");
    // A path below a regular file fails with "not a directory" and not "no such file"; both count
    // as absent.
    EXPECT_FALSE(path_exists(dir / "file/below"));
}

// ---------------------------------------------------------------------------------------

TEST(WriteFileAtomic, ReplacesWholeFileAndKeepsOldOneOnFailure) {
    TempDir dir;
    auto path = dir / "progress.json";
    write_file_atomic(path, "{\"a\": 1}");
    EXPECT_EQ(read_file(path), "{\"a\": 1}");
    // Two characters after eight: writing over the old text without replacing the file would leave
    // its tail behind.
    write_file_atomic(path, "{}");
    EXPECT_EQ(read_file(path), "{}");
    {
        // The inner block removes the hook again, so the later write fails because of the folder
        // and not because of the injected error.
        test::FaultHookGuard guard([](std::string_view step) {
            if (step.starts_with("write_file_atomic")) throw RuntimeFailure("injected");
        });
        EXPECT_THROW(write_file_atomic(path, "{\"b\": 2}"), RuntimeFailure);
    }
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"progress.json"});
    // A folder where the file must go.
    fs::create_directory(dir / "state.json");
    EXPECT_THROW(write_file_atomic(dir / "state.json", "x"), RuntimeFailure);
    // The failed write over a folder must remove its temporary too, or a third name would be
    // listed.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"progress.json", "state.json"}));
}

TEST(WriteFileExclusive, RefusesExistingPath) {
    TempDir dir;
    write_file_exclusive(dir / "lock", "one");
    EXPECT_THROW(write_file_exclusive(dir / "lock", "two"), RuntimeFailure);
    EXPECT_EQ(read_file(dir / "lock"), "one");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    // Exclusive creation refuses the link itself. Following it would create "elsewhere", which the
    // next line rules out.
    EXPECT_THROW(write_file_exclusive(dir / "link", "x"), RuntimeFailure);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(CreateDirectoriesDurable, MakesParentsAndRefusesFileInTheWay) {
    TempDir dir;
    create_directories_durable(dir / "recovery/live_processing/20260101-abc");
    EXPECT_TRUE(fs::is_directory(dir / "recovery/live_processing/20260101-abc"));
    create_directories_durable(dir / "recovery");  // existing: nothing to do
    dir.write("file", "x");
    EXPECT_THROW(create_directories_durable(dir / "file/sub"), RuntimeFailure);
    // A dangling link in the middle of the path must not be followed to create its target.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_THROW(create_directories_durable(dir / "dangling/sub"), RuntimeFailure);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// ---------------------------------------------------------------------------------------

TEST(IsInside, WholeComponentsLinksAndDotDot) {
    TempDir dir;
    const fs::path root = dir / "archive/sorted";
    fs::create_directories(root / "Customer");
    // Shares the leading text of "sorted", so a comparison of plain string prefixes would wrongly
    // place it inside root.
    fs::create_directories(dir / "archive/sorted-old");
    fs::create_directories(dir / "outside");
    fs::create_symlink(dir / "outside", root / "escape");
    fs::create_symlink(root / "Customer", dir / "alias");
    // The target does not exist yet but would lie outside, so the link must be followed even
    // though nothing is there.
    fs::create_symlink(dir / "outside/not-yet", root / "dangling");
    fs::create_symlink(root, dir / "root-link");

    struct Case {
        fs::path path;
        bool inside;
        bool inside_or_equal;
    };
    // Missing parts are resolved by text and existing links by their target.
    // "missing/../../outside" drops "missing", then "sorted", and ends at archive/outside. Names
    // compare with case, so "Sorted" is another folder.
    const Case cases[] = {
        {root / "Customer/a.pdf", true, true},
        {root / "Customer", true, true},
        {root / "missing/deeper/a.pdf", true, true},
        {root, false, true},
        {root / ".", false, true},
        {dir / "archive/sorted-old/a.pdf", false, false},
        {dir / "archive/sorted-old", false, false},
        {dir / "archive", false, false},
        {root / "../sorted-old/a.pdf", false, false},
        {root / "Customer/../../outside", false, false},
        {root / "missing/../../outside", false, false},
        {root / "missing/../Customer", true, true},
        {root / "escape/a.pdf", false, false},
        {root / "escape/../sorted/Customer", false, false},  // ".." after a link leaves its target
        {root / "dangling", false, false},
        {dir / "alias/a.pdf", true, true},
        {dir / "root-link/Customer", true, true},
        {dir / "archive/Sorted/Customer", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(is_inside(c.path, root), c.inside);
        // The third argument lets root itself count as inside; for the paths below it the answer
        // stays the same.
        EXPECT_EQ(is_inside(c.path, root, true), c.inside_or_equal);
    }
    // The root given through a link resolves the same way.
    EXPECT_TRUE(is_inside(root / "Customer", dir / "root-link"));
}

TEST(IsInside, LinkLoopIsNotInside) {
    TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_symlink(dir / "root/b", dir / "root/a");
    fs::create_symlink(dir / "root/a", dir / "root/b");
    // a leads to b and b back to a, so resolution never ends by itself. resolve_path reports this
    // by throwing, while is_inside turns it into false.
    EXPECT_FALSE(is_inside(dir / "root/a/x", dir / "root"));
    EXPECT_THROW(resolve_path(dir / "root/a/x"), RuntimeFailure);
    EXPECT_FALSE(is_inside(fs::path(), dir / "root"));
}

TEST(ResolvePath, FollowsLinksAndNormalisesMissingTail) {
    TempDir dir;
    fs::create_directories(dir / "real/sub");
    fs::create_symlink("real", dir / "rel-link");  // relative link target
    // The temporary folder may itself lie behind a link, so the expected paths start from its
    // resolved form.
    const fs::path base = resolve_path(dir.path());
    EXPECT_EQ(resolve_path(dir / "rel-link/sub"), base / "real/sub");
    // rel-link becomes real, "." vanishes and "x/.." cancels out, which leaves real/new/y.pdf
    // although "new" does not exist.
    EXPECT_EQ(resolve_path(dir / "rel-link/new/./x/../y.pdf"), base / "real/new/y.pdf");
    EXPECT_EQ(resolve_path(dir / "real/sub/../../real//sub/"), base / "real/sub");
}

// ---------------------------------------------------------------------------------------

TEST(JoinNative, SplitsOnBothSeparators) {
    struct Case {
        const char* relative;
        fs::path expected;
    };
    const fs::path root = "/archive/sorted";
    // Leading separators are dropped because fs::path lets an absolute right side replace the
    // left: root / "/etc" would be "/etc". ".." is kept as written, so containment is a question
    // for is_inside.
    const Case cases[] = {
        {"Customer\\2026\\Invoices", root / "Customer/2026/Invoices"},
        {"Customer/2026", root / "Customer/2026"},
        {"\\Customer\\\\x\\", root / "Customer/x"},
        {"/etc", root / "etc"},
        {"", root},
        {"a\\..\\b", root / "a/../b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(join_native(root, c.relative), c.expected);
    }
}

TEST(IsAbsoluteArchivePath, WindowsAndPosixForms) {
    struct Case {
        const char* text;
        bool absolute;
    };
    // A drive needs a letter, a colon and a separator: "C:archive" depends on that drive's current
    // folder. A network path needs a server and a share, both non-empty.
    const Case cases[] = {
        {"C:\\Archive", true},    {"d:/archive", true},        {"\\\\server\\share", true},
        {"\\\\server\\share\\sub", true}, {"/srv/archive", true},   {"C:", false},
        {"C:archive", false},     {"archive\\sorted", false},  {"\\\\server", false},
        {"\\\\server\\", false},  {"\\\\\\share", false},     {"", false},
        {"1:\\x", false},         {"relative/path", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_absolute_archive_path(c.text), c.absolute);
    }
}

TEST(FaultHook, CalledWithStepsInOrderAndRemovable) {
    TempDir dir;
    auto src = dir.write("a.pdf", "x");
    std::vector<std::string> steps;
    {
        // The steps are copied into strings, because the string_view is known to be valid just
        // during the call.
        test::FaultHookGuard guard([&](std::string_view step) { steps.emplace_back(step); });
        verified_copy(src, dir / "b.pdf");
    }
    const std::string b = (dir / "b.pdf").string();
    // An ASSERT, since the lines below index four elements. The fourth step shows that
    // verified_copy finishes through rename_no_replace.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], "verified_copy.write " + b);
    EXPECT_EQ(steps[1], "verified_copy.verify " + b);
    EXPECT_EQ(steps[2], "verified_copy.rename " + b);
    EXPECT_EQ(steps[3], "rename_no_replace " + b);
    verified_copy(src, dir / "c.pdf");
    // The count stays at 4: after the guard's block has ended, the second copy reports to nobody.
    EXPECT_EQ(steps.size(), 4u);
}

}  // namespace
}  // namespace ravlo
