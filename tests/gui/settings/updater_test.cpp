// The updater against a real HTTPS server on 127.0.0.1 with a certificate made here:
// "localhost" is the accepted host, 127.0.0.1 plays "another host".
#include "gui/settings/updater.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "gui/support/https_site.h"
#include "support/files.h"
#include "support/http_client.h"
#include "fixtures/env_guard.h"
#include "fixtures/temp_dir.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsSite;
using test::SiteReply;
using test::TempDir;

// Exercises the updater from its plain rules up to the start of an installer. The data path is a
// chain: published metadata goes into check_for_updates, its Json result goes into
// download_update, and the resulting path goes with the same result into launch_installer. Fixture
// helpers stage the site's replies and turn an UpdateError into its text, so tables of cases can
// compare strings. Calls to updater() build new objects that share one checker and one launcher,
// and tests steer both between calls. Signature programs and the detached launcher are tried with
// small shell scripts.
constexpr const char* META = "/downloads/ravlo/update.json";
constexpr const char* SETUP = "/downloads/ravlo/RavloSetup-0.7.0.exe";

// Answers with a chosen status and keeps what it was shown. The bytes are read during the call
// because a successful download renames the file afterwards, and last_path would then no longer
// lead to it.
class FixedChecker : public SignatureChecker {
public:
    explicit FixedChecker(std::string answer) : answer_(std::move(answer)) {}
    std::string status(const fs::path& installer) override {
        ++calls;
        last_path = installer;
        last_bytes = test::slurp(installer);
        return answer_;
    }
    std::string answer_;
    int calls = 0;
    fs::path last_path;
    std::string last_bytes;
};

class RecordingLauncher : public InstallerLauncher {
public:
    void launch(const fs::path& installer) override {
        // Thrown before the path is recorded, so launched holds successful launches and a failing
        // one leaves its size unchanged.
        if (fail) throw RuntimeFailure("exec failed");
        launched.push_back(installer);
    }
    bool fail = false;
    std::vector<fs::path> launched;
};

// Fills the buffer with a repeatable pattern. For i = 0, 1, 2 the values are 7, 138 and 18 (269 %
// 251). As 251 is prime, the pattern repeats after 251 bytes and does not line up with pieces of
// 512 or 2048 bytes, so a swapped or repeated piece changes the checksum.
std::string installer_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Gives the checksum in the form the updater returns it, which is upper case whatever the case of
// the published one.
std::string upper_sha(const std::string& bytes) { return to_upper(sha256_hex(bytes)); }

class UpdaterTest : public testing::Test {
protected:
    UpdaterTest() {
        installer = installer_bytes(4096);
        checker = std::make_shared<FixedChecker>("Valid");
        launcher = std::make_shared<RecordingLauncher>();
    }

    // One wait serves for metadata and download. The default of 10 s is generous, so a timeout
    // shows up in tests that ask for a short wait and not on a slow machine.
    UpdaterSettings settings(std::chrono::milliseconds wait = 10s) const {
        UpdaterSettings s;
        s.accepted_host = "localhost";
        s.metadata_url = site.url(META);
        s.ca_file = site.ca_file().string();
        s.metadata_wait = wait;
        s.download_wait = wait;
        s.signature_wait = 2s;
        return s;
    }
    // Builds a new Updater for each call. Nothing remembered inside one object can carry over to
    // the next, so a reused download has to be recognised from the file on disk and the result
    // passed in.
    Updater updater(std::chrono::milliseconds wait = 10s) const { return Updater(settings(wait), checker, launcher); }

    // Metadata that passes the rules for any well-formed version, so a test can spoil one member
    // and know what caused the refusal. The version also goes into the installer's name, because
    // the two must agree.
    Json metadata(const std::string& version = "0.7.0") const {
        Json m = Json::object();
        m["latest_version"] = version;
        m["download_url"] = site.url("/downloads/ravlo/RavloSetup-" + version + ".exe");
        m["release_notes_url"] = site.url("/ravlo/notes/" + version);
        m["file_size"] = installer.size();
        m["sha256"] = sha256_hex(installer);
        // The outer blanks are there on purpose: the result is expected to hold the trimmed text.
        m["message"] = "  Faster filing.  ";
        return m;
    }
    void publish(const Json& m) { site.set(META, SiteReply{200, {}, m.dump()}); }
    void serve_installer(const std::string& body) { site.set(SETUP, SiteReply{200, {}, body}); }

    // Sets both site replies and returns the result of a check from 0.6.15 to 0.7.0. A test that
    // wants another reply at SETUP has to set it after this call, or it is overwritten here.
    Json available() {
        publish(metadata());
        serve_installer(installer);
        return updater().check_for_updates("0.6.15");
    }
    // Returns the text of an UpdateError, or "(no error)" when the check succeeds, so an
    // unexpected success appears as a readable mismatch. An exception of another type is not
    // caught and fails the test.
    std::string check_error(const std::string& installed = "0.6.15") {
        try {
            updater().check_for_updates(installed);
        } catch (const UpdateError& e) {
            return e.what();
        }
        return "(no error)";
    }
    std::string download_error(const Json& result) {
        try {
            updater().download_update(result, folder.path());
        } catch (const UpdateError& e) {
            return e.what();
        }
        return "(no error)";
    }
    // Compares the folder's whole content with the given names, so a leftover .part file is
    // noticed too. Both lists are sorted because directory_iterator promises no order. An empty
    // list means that the folder must be empty.
    bool only_target_files_are(std::vector<std::string> names) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        std::sort(names.begin(), names.end());
        return found == names;
    }

    HttpsSite site;
    TempDir folder;
    std::string installer;
    std::shared_ptr<FixedChecker> checker;
    std::shared_ptr<RecordingLauncher> launcher;
};

// ---- Rules -------------------------------------------------------------------------------

TEST(UpdaterRules, VersionsCompareAsNumbersOfAnyLength) {
    // Comparing as text would put 0.6.9 after 0.6.15 and 0.10.0 before 0.9.9; as numbers 9 < 15
    // and 10 > 9. Leading zeros do not count, so 0.06.15 equals 0.6.15.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"0.6.15", "0.6.15", 0}, {"0.6.9", "0.6.15", -1}, {"0.10.0", "0.9.9", 1},
        {"0.06.15", "0.6.15", 0}, {"1.0.0", "0.99.99", 1}, {"0.0.0", "0.0.1", -1},
        {"99999999999999999999999.0.0", "9.0.0", 1},  // beyond 64 bits, still ordered
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the two versions must negate the answer. Each row thus covers both directions,
        // and a row with 0 must stay equal.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(UpdaterRules, VersionNeedsThreeGroupsOfAsciiDigits) {
    // Blanks around the version are trimmed, while the blank inside "0. 7.0" below is refused.
    EXPECT_EQ(checked_version(" 0.7.2 ", "bad"), "0.7.2");
    for (const char* text : {"0.7", "0.7.0-beta", "0.7.0.1", "v0.7.0", "0..7", "0.7.x", "", "0.\xd9\xa7.0", "+1.0.0",
                             "0. 7.0"}) {
        EXPECT_THROW(checked_version(text, "bad"), UpdateError) << text;
    }
}

TEST(UpdaterRules, AddressesAreReadByTheFetchingParser) {
    UpdaterSettings s;
    s.accepted_host = "updates.example";
    const std::string path = "/downloads/ravlo/RavloSetup-0.7.0.exe";
    validate_public_url(s, "https://updates.example/downloads/ravlo/RavloSetup-0.7.0.exe", path);
    // Scheme and host are accepted in any letter case and a port is allowed; the path is compared
    // exactly, as the refused rows show.
    validate_public_url(s, "HTTPS://UPDATES.EXAMPLE:8443/downloads/ravlo/RavloSetup-0.7.0.exe", path);
    // Without the third argument the path is left unchecked. The part before the @ is a user name,
    // so the host here is still updates.example.
    validate_public_url(s, "https://user@updates.example/anything");
    const struct {
        const char* url;
        const char* text;
    } refused[] = {
        {"http://updates.example/downloads/ravlo/RavloSetup-0.7.0.exe", "The published Ravlo download address is invalid"},
        {"https://updates.example@evil.example/downloads/ravlo/RavloSetup-0.7.0.exe",
         "The published Ravlo download address is invalid"},
        {"https://updates.example\\@evil.example/downloads/ravlo/RavloSetup-0.7.0.exe",
         "The published Ravlo download address is invalid"},
        {"https://updates.example.evil.example/downloads/ravlo/RavloSetup-0.7.0.exe",
         "The published Ravlo download address is invalid"},
        {"ftp://updates.example/downloads/ravlo/RavloSetup-0.7.0.exe", "The published Ravlo download address is invalid"},
        {"updates.example/downloads/ravlo/RavloSetup-0.7.0.exe", "The published Ravlo download address is invalid"},
        {"", "The published Ravlo download address is invalid"},
        {"https://updates.example/downloads/ravlo/RavloSetup-0.7.1.exe", "The published Ravlo installer name is invalid"},
        {"https://updates.example/downloads/ravlo/RavloSetup-0.7.0.exe/", "The published Ravlo installer name is invalid"},
        {"https://updates.example/downloads/ravlo/RavloSetup-0.7.0%2Eexe", "The published Ravlo installer name is invalid"},
        {"https://updates.example/Downloads/ravlo/RavloSetup-0.7.0.exe", "The published Ravlo installer name is invalid"},
    };
    for (const auto& c : refused) {
        try {
            validate_public_url(s, c.url, path);
            // ADD_FAILURE records the failure without leaving the test, so the remaining rows are
            // still tried.
            ADD_FAILURE() << "accepted " << c.url;
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), c.text) << c.url;
        }
    }
}

TEST(UpdaterRules, BuildSettingsStayOnThisComputer) {
    const UpdaterSettings s = build_updater_settings();
    EXPECT_TRUE(is_loopback_url(s.metadata_url)) << s.metadata_url;
    // The built-in metadata address has to meet the same host and path rule that is applied to
    // published addresses, so host, address and path constant must be changed together.
    EXPECT_NO_THROW(validate_public_url(s, s.metadata_url, UPDATE_METADATA_PATH));
    EXPECT_EQ(s.metadata_wait, 20s);
    EXPECT_EQ(s.download_wait, 180s);
    EXPECT_EQ(s.signature_wait, 30s);
    EXPECT_EQ(update_user_agent(), "Ravlo/0.6.15 Windows Update Checker");
}

// ---- Check -------------------------------------------------------------------------------

TEST_F(UpdaterTest, CheckFindsANewerVersionAndSendsTheUserAgent) {
    publish(metadata());
    const Json result = updater().check_for_updates("0.6.15");
    EXPECT_EQ(result["status"], "available");
    EXPECT_EQ(result["current_version"], "0.6.15");
    EXPECT_EQ(result["latest_version"], "0.7.0");
    EXPECT_EQ(result["download_url"], site.url(SETUP));
    EXPECT_EQ(result["file_size"], 4096);
    EXPECT_EQ(result["sha256"], upper_sha(installer));
    EXPECT_EQ(result["message"], "Faster filing.");
    EXPECT_EQ(result["release_message"], "Faster filing.");
    // The vectors are compared with their order, so a member that is added, renamed or moved in
    // the result fails here.
    const std::vector<std::string> keys = {"status", "current_version", "latest_version", "download_url",
                                           "release_notes_url", "file_size", "sha256", "message", "release_message"};
    std::vector<std::string> got;
    for (const auto& item : result.items()) got.push_back(item.key());
    EXPECT_EQ(got, keys);
    EXPECT_NE(site.last_headers(META).find("User-Agent: Ravlo/0.6.15 Windows Update Checker"), std::string::npos);
}

TEST_F(UpdaterTest, CheckComparesInstalledAndPublishedVersions) {
    // An older published version counts as up to date, and the message then names the installed
    // version: 0.6.9 on the site still gives "Ravlo 0.6.15 is up to date." The published message
    // is passed on for an available update.
    const struct {
        const char* published;
        const char* status;
        const char* message;
    } cases[] = {
        {"0.6.15", "up_to_date", "Ravlo 0.6.15 is up to date."},
        {"0.6.9", "up_to_date", "Ravlo 0.6.15 is up to date."},
        {"0.10.0", "available", "Faster filing."},
        {" 0.7.0 ", "available", "Faster filing."},
    };
    for (const auto& c : cases) {
        // The installer's name takes the trimmed version while the member keeps its blanks. With "
        // 0.7.0 " the address must end in RavloSetup-0.7.0.exe, or the name rule would refuse the
        // metadata.
        Json m = metadata(trim(c.published));
        m["latest_version"] = c.published;
        publish(m);
        const Json result = updater().check_for_updates("0.6.15");
        EXPECT_EQ(result["status"], c.status) << c.published;
        EXPECT_EQ(result["message"], c.message) << c.published;
        EXPECT_EQ(result["latest_version"], trim(c.published));
    }
}

TEST_F(UpdaterTest, PublishedInformationIsCheckedInOrder) {
    // The same server, port and path under its other name, so the host is the one thing that
    // differs from a valid address.
    const std::string other = site.url("/downloads/ravlo/RavloSetup-0.7.0.exe", "127.0.0.1");
    const std::string plain = "http://localhost:" + std::to_string(site.port()) + SETUP;
    const std::string address = "The published Ravlo download address is invalid";
    // Most rows spoil one member of otherwise valid metadata. The size must be a whole number or
    // plain digits: 4096.0 is refused although it equals the real size, and so is " 1024" with its
    // blank. The bounds are probed at 1023 and at 524288001, one more than 500 * 1024 * 1024. The
    // last rows pin the order of the rules: version, address, size, checksum, signing status.
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        std::string text;
    } cases[] = {
        {"version 0.7", [](Json& m) { m["latest_version"] = "0.7"; }, "The published Ravlo version is invalid"},
        {"version beta", [](Json& m) { m["latest_version"] = "0.7.0-beta"; }, "The published Ravlo version is invalid"},
        {"version arabic digits", [](Json& m) { m["latest_version"] = "0.\xd9\xa7.0"; },
         "The published Ravlo version is invalid"},
        {"version a number", [](Json& m) { m["latest_version"] = 7; }, "The published Ravlo version is invalid"},
        {"version missing", [](Json& m) { m.erase("latest_version"); }, "The published Ravlo version is invalid"},
        {"download on another host", [&](Json& m) { m["download_url"] = other; }, address},
        {"download over http", [&](Json& m) { m["download_url"] = plain; }, address},
        {"download missing", [](Json& m) { m.erase("download_url"); }, address},
        {"download names another version",
         [&](Json& m) { m["download_url"] = site.url("/downloads/ravlo/RavloSetup-0.7.1.exe"); },
         "The published Ravlo installer name is invalid"},
        {"notes missing", [](Json& m) { m.erase("release_notes_url"); }, address},
        {"notes on another host", [&](Json& m) { m["release_notes_url"] = site.url("/notes", "127.0.0.1"); }, address},
        {"size 1023", [](Json& m) { m["file_size"] = 1023; }, "The published installer size is invalid"},
        {"size above the limit", [](Json& m) { m["file_size"] = 524288001; }, "The published installer size is invalid"},
        {"size with a blank", [](Json& m) { m["file_size"] = " 1024"; }, "The published installer size is invalid"},
        {"size with a fraction", [](Json& m) { m["file_size"] = 1024.5; }, "The published installer size is invalid"},
        {"size as a float", [](Json& m) { m["file_size"] = 4096.0; }, "The published installer size is invalid"},
        {"size in arabic digits", [](Json& m) { m["file_size"] = "\xd9\xa4\xd9\xa0\xd9\xa9\xd9\xa6"; },
         "The published installer size is invalid"},
        {"size negative", [](Json& m) { m["file_size"] = -4096; }, "The published installer size is invalid"},
        {"size true", [](Json& m) { m["file_size"] = true; }, "The published installer size is invalid"},
        {"checksum of 63 digits", [](Json& m) { m["sha256"] = std::string(63, 'a'); },
         "The published installer checksum is invalid"},
        {"checksum not hex", [](Json& m) { m["sha256"] = std::string(63, 'a') + "g"; },
         "The published installer checksum is invalid"},
        {"signing as text", [](Json& m) { m["unsigned_early_access"] = "true"; },
         "The published installer signing status is invalid"},
        {"signing null", [](Json& m) { m["unsigned_early_access"] = nullptr; },
         "The published installer signing status is invalid"},
        // Several faults at once: the first rule in the order wins.
        {"version before address",
         [&](Json& m) {
             // Both members are wrong, and the text of the version rule must come out.
             m["latest_version"] = "0.7";
             m["download_url"] = other;
         },
         "The published Ravlo version is invalid"},
        {"address before size",
         [&](Json& m) {
             m["download_url"] = other;
             m["file_size"] = 1;
         },
         address},
        {"size before checksum",
         [](Json& m) {
             // Three wrong members; the size is judged first, so neither the checksum nor the
             // signing text may appear.
             m["file_size"] = 1;
             m["sha256"] = "x";
             m["unsigned_early_access"] = "x";
         },
         "The published installer size is invalid"},
        {"checksum before signing",
         [](Json& m) {
             m["sha256"] = "x";
             m["unsigned_early_access"] = "x";
         },
         "The published installer checksum is invalid"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so the change made by one row does not leak into the next.
        Json m = metadata();
        c.change(m);
        publish(m);
        EXPECT_EQ(check_error(), c.text) << c.name;
    }
}

TEST_F(UpdaterTest, AcceptedVariantsOfPublishedMembers) {
    Json m = metadata();
    // Digits as text are accepted and come back as the number 4096. The checksum may have blanks
    // around it and upper-case letters, and a missing message is replaced by a standard sentence.
    m["file_size"] = "4096";
    m["sha256"] = "  " + to_upper(sha256_hex(installer)) + " ";
    m["unsigned_early_access"] = true;
    m.erase("message");
    publish(m);
    const Json result = updater().check_for_updates("0.6.15");
    EXPECT_EQ(result["file_size"], 4096);
    EXPECT_EQ(result["sha256"], upper_sha(installer));
    EXPECT_EQ(result["message"], "Ravlo update available.");

    // Longer messages are cut, not refused: of 1200 characters the first 1000 remain.
    m["message"] = std::string(1200, 'x');
    publish(m);
    EXPECT_EQ(updater().check_for_updates("0.6.15")["message"], std::string(1000, 'x'));
}

TEST_F(UpdaterTest, AnInvalidInstalledVersionHasItsOwnText) {
    // With valid metadata on the site, the installed version is the one thing left to object to,
    // and its text differs from the one for a bad published version.
    publish(metadata());
    EXPECT_EQ(check_error("0.6"), "The installed Ravlo version is invalid");
    EXPECT_EQ(check_error(""), "The installed Ravlo version is invalid");
}

TEST_F(UpdaterTest, MetadataBodyRules) {
    const std::string valid = metadata().dump();
    // Trailing blanks are legal after a JSON value, so padding changes the size of the body and
    // nothing else. The padding length is an unsigned subtraction, so the valid text has to stay
    // shorter than UPDATE_METADATA_LIMIT. The limit itself is still accepted and one byte more is
    // not. The array row holds a valid object, which shows that the outermost value must be the
    // object.
    const struct {
        const char* name;
        std::string body;
        std::string outcome;  // "available" or the error text
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + valid, "available"},
        {"exactly the limit", valid + std::string(UPDATE_METADATA_LIMIT - valid.size(), ' '), "available"},
        {"one byte over the limit", valid + std::string(UPDATE_METADATA_LIMIT + 1 - valid.size(), ' '),
         "The published update information is too large"},
        {"not JSON", "{\"latest_version\": ", "The published update information is invalid"},
        {"an array", "[" + valid + "]", "The published update information is invalid"},
        {"invalid UTF-8", "{\"latest_version\": \"0.7.0\xff\"}", "The published update information is invalid"},
        {"empty", "", "The published update information is invalid"},
    };
    for (const auto& c : cases) {
        site.set(META, SiteReply{200, {}, c.body});
        std::string outcome;
        try {
            outcome = updater().check_for_updates("0.6.15")["status"];
        } catch (const UpdateError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

TEST_F(UpdaterTest, StatusCodesAndAnUnreachableService) {
    const Json not_published = updater().check_for_updates("0.6.15");  // nothing set: 404
    // The whole object is compared, so the result for an unpublished update has these three
    // members and no others.
    EXPECT_EQ(not_published, Json::parse(R"({"status":"not_published","current_version":"0.6.15",)"
                                         R"("message":"No public Ravlo update has been published yet."})"));
    site.set(META, SiteReply{500, {}, "oops"});
    EXPECT_EQ(check_error(), "The update service returned error 500");

    // A port that nothing listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0 from the zeroed structure, which asks the system for a free one.
    // getsockname then reads the port it chose, and closing the socket, which was never put into
    // listening, leaves a number where a connection is refused.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int closed_port = ntohs(address.sin_port);
    ::close(probe);
    try {
        // The second argument replaces the metadata address of the settings for this call.
        updater().check_for_updates("0.6.15", "https://localhost:" + std::to_string(closed_port) + META);
        ADD_FAILURE() << "no error";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "The Ravlo update service is currently unavailable");
    }
}

TEST_F(UpdaterTest, AnUntrustedCertificateIsUnavailable) {
    publish(metadata());
    UpdaterSettings s = settings();
    TempDir other;
    // An empty file holds no authority, so the site's certificate cannot be verified against it.
    s.ca_file = other.write("empty.pem", "").string();
    Updater strict(s, checker, launcher);
    EXPECT_THROW(strict.check_for_updates("0.6.15"), UpdateError);
    EXPECT_EQ(site.hits(META), 0);  // the handshake failed before any request
}

TEST_F(UpdaterTest, EveryMetadataRedirectHopIsChecked) {
    // The hop's target serves valid metadata; the hop is refused before any traffic.
    HttpsSite mirror;
    mirror.set(META, SiteReply{200, {}, metadata().dump()});
    // Each row breaks one part of the address rule, first the host and then the scheme. Both lead
    // to the mirror, whose hit count would show a request that was made before the check.
    const struct {
        const char* name;
        std::string location;
    } cases[] = {
        {"another host", mirror.url(META, "127.0.0.1")},
        {"plain http", "http://localhost:" + std::to_string(mirror.port()) + META},
    };
    for (const auto& c : cases) {
        site.set(META, SiteReply{302, {{"Location", c.location}}, ""});
        EXPECT_EQ(check_error(), "The published Ravlo download address is invalid") << c.name;
        EXPECT_EQ(mirror.hits(META), 0) << c.name;
    }
}

TEST_F(UpdaterTest, AHugeRedirectOrErrorBodyIsNotReadToItsEnd) {
    // 8 MiB sent, a terabyte announced: the client stops at its cap for such bodies.
    const std::string flood(8 * 1024 * 1024, 'x');
    // 1LL << 40 is 1099511627776 bytes. The shift needs the LL, because it would not fit a 32-bit
    // int.
    const long long terabyte = 1LL << 40;
    // The last three values of the reply are the size of the pieces, the pause between them and
    // the announced length. The redirect leads back to META itself, so a followed hop would raise
    // the hit count above 1.
    site.set(META, SiteReply{302, {{"Location", site.url(META)}}, flood, 0, 0ms, terabyte});
    EXPECT_EQ(check_error(), "The Ravlo update service is currently unavailable");
    EXPECT_EQ(site.hits(META), 1);  // the hop was never taken

    // This also puts valid replies back at META and SETUP, so it has to come before the 503 is
    // set.
    const Json result = available();
    site.set(SETUP, SiteReply{503, {}, flood, 0, 0ms, terabyte});
    EXPECT_EQ(download_error(result), "The Ravlo installer could not be downloaded");
    EXPECT_TRUE(only_target_files_are({}));
}

TEST_F(UpdaterTest, ARedirectThatStaysOnTheAcceptedHostIsFollowed) {
    HttpsSite mirror;
    TempDir cas;
    // The second site has its own certificate. PEM files can simply be joined, and with both in
    // one file the updater can verify both servers.
    const fs::path both = cas.write("both.pem", test::slurp(site.ca_file()) + test::slurp(mirror.ca_file()));
    UpdaterSettings s = settings();
    s.ca_file = both.string();
    mirror.set(META, SiteReply{200, {}, metadata().dump()});
    // The mirror has the accepted host name but another port, so this hop also shows that the port
    // is not part of the host rule.
    site.set(META, SiteReply{301, {{"Location", mirror.url(META)}}, ""});
    const Json result = Updater(s, checker, launcher).check_for_updates("0.6.15");
    EXPECT_EQ(result["status"], "available");
    EXPECT_EQ(mirror.hits(META), 1);
}

// ---- Download ----------------------------------------------------------------------------

TEST_F(UpdaterTest, DownloadVerifiesAndThenReusesWithoutTheNetwork) {
    const Json result = available();
    const Json first = updater().download_update(result, folder.path());
    const fs::path target = folder / "RavloSetup-0.7.0.exe";
    EXPECT_EQ(first["path"], target.string());
    EXPECT_EQ(first["signature"], "Valid");
    EXPECT_EQ(first["reused"], false);
    EXPECT_EQ(test::slurp(target), installer);
    EXPECT_TRUE(only_target_files_are({"RavloSetup-0.7.0.exe"}));
    // The signature was asked of the complete file before it took the installer's name.
    EXPECT_EQ(checker->last_path, folder / "RavloSetup-0.7.0.exe.part");
    // Together with the path above, this shows that the .part file was already complete when its
    // signature was checked, and so the final name stands for a verified file.
    EXPECT_EQ(checker->last_bytes, installer);
    EXPECT_NE(site.last_headers(SETUP).find("User-Agent: Ravlo/0.6.15 Windows Update Checker"), std::string::npos);

    // A second Updater with the same result finds the file in the folder. The hit count of 1 below
    // shows that it made no request of its own.
    const Json second = updater().download_update(result, folder.path());
    EXPECT_EQ(second["reused"], true);
    EXPECT_EQ(second["path"], target.string());
    EXPECT_EQ(site.hits(SETUP), 1);
}

TEST_F(UpdaterTest, AReusedFileThatIsNoLongerValidIsDeleted) {
    const Json result = available();
    updater().download_update(result, folder.path());
    // The size and checksum of the file still fit, so the new signature answer alone makes it
    // unusable.
    checker->answer_ = "HashMismatch";
    EXPECT_EQ(download_error(result), "The downloaded installer does not have a valid Ravlo signature");
    // One hit comes from the good download and one from the new attempt, which the checker then
    // refuses as well, so neither file remains.
    EXPECT_EQ(site.hits(SETUP), 2);  // the stale file was deleted and downloaded again
    EXPECT_TRUE(only_target_files_are({}));
}

TEST_F(UpdaterTest, FailedDownloadsLeaveNoPartialFile) {
    const Json result = available();
    std::string corrupt = installer;
    // Flipping one bit keeps the length at 4096, so the body passes the size comparison and fails
    // at the checksum.
    corrupt[100] ^= 1;
    // A body that ends early gives two different texts. The 4000 bytes arrive as a complete reply,
    // so the size is found wrong. The last row announces 4096 bytes and sends 100, so the transfer
    // itself fails and the general download text is expected.
    const struct {
        const char* name;
        SiteReply reply;
        std::string text;
    } cases[] = {
        {"more bytes than published", SiteReply{200, {}, installer + std::string(70000, 'x')},
         "The downloaded installer is larger than expected"},
        {"fewer bytes", SiteReply{200, {}, installer.substr(0, 4000)}, "The downloaded installer size does not match"},
        {"another checksum", SiteReply{200, {}, corrupt}, "The downloaded installer checksum does not match"},
        {"a server error", SiteReply{500, {}, "no"}, "The Ravlo installer could not be downloaded"},
        {"a connection cut short", SiteReply{200, {}, installer.substr(0, 100), 0, 0ms, 4096},
         "The Ravlo installer could not be downloaded"},
    };
    for (const auto& c : cases) {
        serve_installer(c.reply.body);
        site.set(SETUP, c.reply);
        EXPECT_EQ(download_error(result), c.text) << c.name;
        EXPECT_TRUE(only_target_files_are({})) << c.name;
    }
}

TEST_F(UpdaterTest, OversizeStreamStopsEarly) {
    const Json result = available();
    // Far more than published, slowly: the download stops once past the size.
    site.set(SETUP, SiteReply{200, {}, installer + std::string(64 * 1024 * 200, 'x'), 64 * 1024, 20ms});
    // The first piece of 64 KiB already exceeds the 4096 published bytes, so a download that
    // counts while it receives can stop long before the end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(download_error(result), "The downloaded installer is larger than expected");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // 200 pieces would take 4 s
    EXPECT_TRUE(only_target_files_are({}));
}

TEST_F(UpdaterTest, ABadSignatureDeletesTheTarget) {
    const Json result = available();
    // A stale download of this version under the installer's name goes as well.
    folder.write("RavloSetup-0.7.0.exe", "stale");
    // A leftover partial file from an earlier attempt must neither block the new download nor
    // survive it.
    folder.write("RavloSetup-0.7.0.exe.part", "left over");
    // The empty status is refused like the named ones: a download needs the answer "Valid" and not
    // just the absence of a known error.
    for (const char* status : {"NotSigned", "Unavailable", ""}) {
        checker->answer_ = status;
        EXPECT_EQ(download_error(result), "The downloaded installer does not have a valid Ravlo signature") << status;
        EXPECT_TRUE(only_target_files_are({})) << status;
    }
    // The checker of this platform has no Authenticode: every download is refused.
    Updater platform(settings(), platform_signature_checker(1s), launcher);
    // The certificate file serves as an arbitrary existing file, so the answer is not due to a
    // missing path.
    EXPECT_EQ(platform.installer_signature_status(site.ca_file()), "Unavailable");
    try {
        platform.download_update(result, folder.path());
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "The downloaded installer does not have a valid Ravlo signature");
    }
    EXPECT_TRUE(only_target_files_are({}));
}

TEST_F(UpdaterTest, EveryDownloadRedirectHopIsChecked) {
    const Json result = available();
    // "another host" names the same server and path as SETUP, so a followed hop would be counted
    // there. That is why the hits are compared with the value before the call and may grow by one.
    const struct {
        const char* name;
        std::string location;
    } cases[] = {
        {"another host", site.url(SETUP, "127.0.0.1")},
        {"plain http", "http://localhost:" + std::to_string(site.port()) + SETUP},
        {"another path", site.url("/downloads/ravlo/other.exe")},
    };
    for (const auto& c : cases) {
        site.set(SETUP, SiteReply{302, {{"Location", c.location}}, ""});
        // The other path serves the correct installer. Size and checksum would pass, which leaves
        // the address check as the reason for the refusal.
        site.set("/downloads/ravlo/other.exe", SiteReply{200, {}, installer});
        const int before = site.hits(SETUP);
        const std::string text = download_error(result);
        // The rows break different rules: host and scheme lead to the address text, the other path
        // to the installer name text.
        EXPECT_TRUE(text == "The published Ravlo download address is invalid" ||
                    text == "The published Ravlo installer name is invalid")
            << c.name << ": " << text;
        EXPECT_EQ(site.hits(SETUP), before + 1) << c.name;
        EXPECT_EQ(site.hits("/downloads/ravlo/other.exe"), 0) << c.name;
        EXPECT_TRUE(only_target_files_are({})) << c.name;
    }
}

TEST_F(UpdaterTest, WaitsLimitSilenceNotTheWholeTransfer) {
    const Json result = available();
    // Steady pieces, each within the wait, longer than the wait in total: accepted.
    site.set(SETUP, SiteReply{200, {}, installer, 512, 100ms});
    // 4096 bytes in pieces of 512 make 8 pieces with about 100 ms between them, so the transfer
    // takes some 700 ms against a wait of 400 ms. A limit on the whole transfer would stop it.
    const Json done = updater(400ms).download_update(result, folder.path());
    EXPECT_EQ(done["reused"], false);
    // Without this the second attempt would find the verified file, reuse it and never meet the
    // silence.
    fs::remove(folder / "RavloSetup-0.7.0.exe");

    // Half the file, then a silence longer than the wait.
    site.set(SETUP, SiteReply{200, {}, installer, 2048, 1500ms});
    try {
        updater(400ms).download_update(result, folder.path());
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "The Ravlo installer could not be downloaded");
    }
    EXPECT_TRUE(only_target_files_are({}));
}

TEST_F(UpdaterTest, DownloadRevalidatesTheResult) {
    const Json result = available();
    // The result passes through the caller between check and download, so download_update applies
    // the rules again to what it receives. Changing latest_version to 0.7.1 is enough for a
    // refusal, because the address still names 0.7.0.
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        std::string text;
    } cases[] = {
        {"up to date", [](Json& r) { r["status"] = "up_to_date"; }, "No Ravlo update is ready to download"},
        {"no status", [](Json& r) { r.erase("status"); }, "No Ravlo update is ready to download"},
        {"bad version", [](Json& r) { r["latest_version"] = "0.7"; }, "The published Ravlo version is invalid"},
        {"other host", [&](Json& r) { r["download_url"] = site.url(SETUP, "127.0.0.1"); },
         "The published Ravlo download address is invalid"},
        {"other version in the name", [](Json& r) { r["latest_version"] = "0.7.1"; },
         "The published Ravlo installer name is invalid"},
        {"size", [](Json& r) { r["file_size"] = 10; }, "The published installer size is invalid"},
        {"checksum", [](Json& r) { r["sha256"] = "abc"; }, "The published installer checksum is invalid"},
    };
    for (const auto& c : cases) {
        Json changed = result;
        c.change(changed);
        EXPECT_EQ(download_error(changed), c.text) << c.name;
    }
    // A plain string in place of an object must give the ordinary refusal and not an error from
    // the Json library.
    EXPECT_EQ(download_error(Json("available")), "No Ravlo update is ready to download");
    // The refusals come before any request: not one of the calls above has reached the installer's
    // address.
    EXPECT_EQ(site.hits(SETUP), 0);
}

TEST_F(UpdaterTest, AFolderInTheTargetsPlaceIsLeftAlone) {
    const Json result = available();
    // The inner folder matters: fs::remove does not delete a folder that has content, and a file
    // cannot be renamed onto a folder. The download has to fail, and it must clear away its own
    // partial file.
    fs::create_directories(folder / "RavloSetup-0.7.0.exe" / "inside");
    EXPECT_EQ(download_error(result), "The Ravlo installer could not be downloaded");
    EXPECT_TRUE(fs::is_directory(folder / "RavloSetup-0.7.0.exe" / "inside"));
    EXPECT_FALSE(fs::exists(folder / "RavloSetup-0.7.0.exe.part"));
}

TEST_F(UpdaterTest, TheDefaultFolderIsUpdatesInTheDataFolder) {
    const Json result = available();
    test::EnvGuard data("RAVLO_DATA_DIR");
    data.set((folder / "data").string());
    // No folder is passed, so the target comes from RAVLO_DATA_DIR. The test has not created data
    // or Updates, so the download has to create both.
    const Json done = updater().download_update(result);
    EXPECT_EQ(done["path"], (folder / "data" / "Updates" / "RavloSetup-0.7.0.exe").string());
    EXPECT_EQ(test::slurp(folder / "data" / "Updates" / "RavloSetup-0.7.0.exe"), installer);
}

// ---- Signature status through a program --------------------------------------------------

class SignatureProgramTest : public testing::Test {
protected:
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = dir.write(name, "#!/bin/sh\n" + body);
        // The file is started directly through its #! line, and for that it needs the right to
        // execute.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    TempDir dir;
};

TEST_F(SignatureProgramTest, StatusComesFromTheProgramsOutput) {
    const fs::path installer = dir.write("Setup.exe", "bytes");
    // The path reaches the program through the environment only.
    const fs::path valid = script("valid.sh", "[ $# -eq 0 ] && [ -f \"$RAVLO_UPDATE_INSTALLER\" ] && printf '  Valid \\r\\n'\n");
    // Any doubt ends in "Unavailable": no output, blank output, or a program that runs too long. A
    // failing exit code outweighs the output, so "Valid" followed by exit 1 does not count.
    const struct {
        const char* name;
        std::string body;
        std::string status;
    } cases[] = {
        {"not signed", "echo NotSigned\n", "NotSigned"},
        {"nothing", "exit 0\n", "Unavailable"},
        {"blank output", "echo '   '\n", "Unavailable"},
        {"failed", "echo Valid; exit 1\n", "Unavailable"},
        {"sleeps past the limit", "sleep 5; echo Valid\n", "Unavailable"},
    };
    EXPECT_EQ(ProgramSignatureChecker({valid.string()}, 5s).status(installer), "Valid");
    for (const auto& c : cases) {
        // The row's name becomes the file name, as in "not signed.sh". That row still expects the
        // program's own answer, so a blank in the program's path must not split it.
        const fs::path program = script(std::string(c.name) + ".sh", c.body);
        // The 300 ms limit lies far below the 5 s sleep, so this row ends at the limit and does
        // not hold up the test.
        EXPECT_EQ(ProgramSignatureChecker({program.string()}, 300ms).status(installer), c.status) << c.name;
    }
    // A program that cannot be started and an empty command are reported as a status too, not as
    // an exception.
    EXPECT_EQ(ProgramSignatureChecker({(dir / "missing").string()}, 1s).status(installer), "Unavailable");
    EXPECT_EQ(ProgramSignatureChecker({}, 1s).status(installer), "Unavailable");
}

// ---- Launch ------------------------------------------------------------------------------

TEST_F(UpdaterTest, LaunchChecksTheFileOnceMore) {
    const Json result = available();
    const fs::path path = updater().download_update(result, folder.path())["path"].get<std::string>();
    updater().launch_installer(path, result);
    ASSERT_EQ(launcher->launched.size(), 1u);
    // The launcher receives the canonical path, with symbolic links and relative parts already
    // resolved.
    EXPECT_EQ(launcher->launched[0], fs::canonical(path));

    // A copy with the same bytes, so its extension is all that can cause the refusal.
    const fs::path renamed = folder / "RavloSetup-0.7.0.bin";
    fs::copy_file(path, renamed);
    const fs::path upper = folder / "RAVLOSETUP.EXE";
    fs::copy_file(path, upper);
    // The result is passed in again and compared with the file on disk, so a row can spoil either
    // side. 4095 is one less than the real size, and "many" and "AB" are values that could not
    // match any file. All rows share one text, whichever comparison failed.
    const struct {
        const char* name;
        fs::path file;
        std::function<void(Json&)> change;
        std::string signature;
    } refused[] = {
        {"another extension", renamed, [](Json&) {}, "Valid"},
        {"another size", path, [](Json& r) { r["file_size"] = 4095; }, "Valid"},
        {"size not a number", path, [](Json& r) { r["file_size"] = "many"; }, "Valid"},
        {"another checksum", path, [](Json& r) { r["sha256"] = std::string(64, 'A'); }, "Valid"},
        {"short checksum", path, [](Json& r) { r["sha256"] = "AB"; }, "Valid"},
        {"signature", path, [](Json&) {}, "NotSigned"},
    };
    for (const auto& c : refused) {
        Json changed = result;
        c.change(changed);
        // Set in each row, because the checker is shared and would otherwise keep the answer of
        // the row before.
        checker->answer_ = c.signature;
        try {
            updater().launch_installer(c.file, changed);
            ADD_FAILURE() << c.name;
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), "The Ravlo installer is not safe to launch") << c.name;
        }
    }
    EXPECT_EQ(launcher->launched.size(), 1u);
    // The last row left "NotSigned" behind, which would refuse the launches below.
    checker->answer_ = "Valid";
    updater().launch_installer(upper, result);  // the extension in any case
    EXPECT_EQ(launcher->launched.size(), 2u);

    // The launcher now throws a RuntimeFailure, and the caller has to see it as an UpdateError
    // with a fixed text.
    launcher->fail = true;
    try {
        updater().launch_installer(path, result);
        ADD_FAILURE();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "The Ravlo installer could not be launched");
    }
    try {
        // A missing file is not covered by the common refusal text: the system's own message comes
        // through, so the handler takes any std::exception.
        updater().launch_installer(folder / "gone.exe", result);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
    }
}

TEST(DetachedInstallerLauncher, StartsInItsOwnSessionAndFolderWithoutOurDescriptors) {
    TempDir dir;
    // Opened without O_CLOEXEC, so the descriptor would survive into a started program unless the
    // launcher prevents it. It stays open until the report exists or the waiting ends, so its
    // number remains in use here while the script looks.
    const int open_fd = ::open(dir.write("held", "x").c_str(), O_RDONLY);  // inheritable
    ASSERT_GE(open_fd, 0);
    // The script splits its own /proc stat line into words; on Linux the sixth is the session id.
    // It reports its folder, process id, session id and whether the held descriptor number is open
    // in it. The report is written under another name and then moved, so the waiting loop cannot
    // read half of it.
    const fs::path installer = dir.write(
        "RavloSetup-0.7.0.exe",
        "#!/bin/sh\n"
        "stat=$(cat /proc/$$/stat)\n"
        "set -- $stat\n"
        "if [ -e /proc/$$/fd/" + std::to_string(open_fd) + " ]; then fd=inherited; else fd=closed; fi\n"
        "echo \"$(pwd) $$ $6 $fd\" > report.tmp && mv report.tmp report\n");
    fs::permissions(installer, fs::perms::owner_all);
    DetachedInstallerLauncher().launch(installer);
    const fs::path report = dir / "report";
    // The launcher does not wait for the program, so the report is polled for at most about 5 s
    // (500 * 10 ms).
    for (int i = 0; i < 500 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
    ::close(open_fd);
    const std::vector<std::string> words = split_words(test::slurp(report));
    // Four words are expected, and the checks below index them; this also stops the test when the
    // report is missing or incomplete.
    ASSERT_EQ(words.size(), 4u) << test::slurp(report);
    // Compared in canonical form, so a temporary folder reached through a symbolic link does not
    // matter.
    EXPECT_EQ(words[0], fs::canonical(dir.path()).string());
    EXPECT_EQ(words[1], words[2]);  // session leader: its session id is its own id
    EXPECT_EQ(words[3], "closed");
}

}  // namespace
}  // namespace ravlo::gui
