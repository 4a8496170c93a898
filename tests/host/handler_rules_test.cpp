// The handler rules on their own (tables of inputs) and, where they touch files, through a
// real host: the loopback rule, the Bearer header, body parsing, PDF streaming and the
// example-PDF storage check.
#include <gtest/gtest.h>

#include <unistd.h>

#include "host/handler_rules.h"
#include "host/routing.h"
#include "support/errors.h"
#include "fixtures/test_host.h"
#include "support/http_client.h"

namespace ravlo::test {
namespace {

// A complete numeric address is required. The whole 127.x.x.x range counts, also in its
// IPv4-mapped IPv6 form, but a name such as "localhost", the short form "127.1" and an address
// with a leading space are all refused.
TEST(HandlerRules, LoopbackAddresses) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"127.0.0.1", true},      {"127.0.0.2", true},    {"127.255.255.254", true},
        {"::1", true},            {"::ffff:127.0.0.9", true},
        {"128.0.0.1", false},     {"10.0.0.5", false},    {"192.168.1.20", false},
        {"0.0.0.0", false},       {"::", false},          {"::ffff:192.168.1.20", false},
        {"fe80::1", false},       {"", false},            {"localhost", false},
        {"127.0.0.1.5", false},   {"127.1", false},       {" 127.0.0.1", false},
    };
    for (const auto& [address, local] : cases) {
        EXPECT_EQ(is_loopback_address(address), local) << address;
    }
}

// The scheme must be spelled exactly "Bearer" with one space after it, and the rest is the token,
// untouched. So "Bearer  abc" yields " abc", and "Bearer " yields an empty token, which is
// distinct from no token at all.
TEST(HandlerRules, BearerToken) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"Bearer abc", "abc"},       {"Bearer ", ""},         {"Bearer  abc", " abc"},
        {"bearer abc", std::nullopt}, {"BEARER abc", std::nullopt}, {"Bearer", std::nullopt},
        {"Basic abc", std::nullopt}, {"", std::nullopt},       {" Bearer abc", std::nullopt},
    };
    for (const auto& [header, token] : cases) {
        EXPECT_EQ(bearer_token(header), token) << header;
    }
}

TEST(HandlerRules, JsonBodyParsing) {
    EXPECT_EQ(parse_json_body(R"({"b": 1, "a": "\u00e9"})").dump(), R"({"b":1,"a":"é"})");
    struct Case {
        std::string body;
        std::string error;  // "" : any parser message
    };
    // The first four bodies fail in the parser. The next three are valid JSON but not objects. In
    // the last, the byte c3 opens a two-byte UTF-8 character that 28 cannot complete.
    const std::vector<Case> refused = {
        {"", ""}, {"{", ""}, {"{} x", ""}, {"{\"a\": 1,}", ""},
        {"[]", BODY_NOT_OBJECT}, {"null", BODY_NOT_OBJECT}, {"7", BODY_NOT_OBJECT},
        {"{\"a\": \"\xc3\x28\"}", "The request body is not valid UTF-8"},
    };
    for (const Case& test : refused) {
        try {
            parse_json_body(test.body);
            // Reached only if the parser let the body through, since a refusal must arrive as an
            // InputError.
            ADD_FAILURE() << "accepted: " << test.body;
        } catch (const InputError& error) {
            if (test.error.empty()) {
                EXPECT_NE(std::string(error.what()).find("parse error"), std::string::npos) << error.what();
            } else {
                EXPECT_EQ(error.what(), test.error);
            }
        }
    }
}

TEST(HandlerRules, PathSegments) {
    using Segments = std::vector<std::string>;
    // Slashes at either end add no segment, but a doubled slash inside the path keeps its empty
    // one, so "/a//b" has three segments and cannot match a route of two.
    EXPECT_EQ(path_segments("/api/v1/profile-versions/12/"), (Segments{"api", "v1", "profile-versions", "12"}));
    EXPECT_EQ(path_segments("api/v1"), (Segments{"api", "v1"}));
    EXPECT_EQ(path_segments("/a//b"), (Segments{"a", "", "b"}));
    EXPECT_EQ(path_segments("/"), Segments{});
}

TEST(HandlerRules, ErrorAndJsonReplies) {
    // The byte ff never occurs in UTF-8. It is replaced by U+FFFD, which is ef bf bd in UTF-8, and
    // the rest of the text survives.
    const HttpServerResponse reply = error_reply(409, "Busy \xff");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "{\"error\":\"Busy \xef\xbf\xbd\"}");
    // Text that is not UTF-8 never makes the reply fail.
    EXPECT_EQ(json_reply(200, Json{{"a", std::string("\xc0")}}).body, "{\"a\":\"\xef\xbf\xbd\"}");
}

// A host with a PDF route and an example-storage route.
TestHostOptions file_routes() {
    TestHostOptions options;
    options.routes = [](RouteTable& table) {
        table.add("GET", "/test/pdf", [](RavloRequestHandler& h) {
            // An empty result from send_pdf() means that nothing has been sent yet, so the route
            // can still choose a 404.
            auto reply = h.send_pdf(h.query("path"));
            return reply ? std::move(*reply) : h.send_error(404, "PDF is unavailable");
        });
        table.add("GET", "/test/sample", [](RavloRequestHandler& h) {
            // A refused path is reported as an empty string with status 200, which lets the test
            // compare accepted and refused paths in one table.
            const auto path = h.safe_profile_sample_path(h.query("path"));
            return h.send(200, Json{{"path", path ? path->string() : std::string()}});
        });
    };
    return options;
}

TEST(HandlerRules, PdfRepliesStreamWholeFilesOrFailBeforeTheStatusLine) {
    TestHost host(file_routes());
    std::string content = "%PDF-1.4\n";
    // The numbered lines make every stretch of the file different, so a lost, repeated or swapped
    // block shows up in the comparison.
    for (int i = 0; content.size() < 2'600'000; ++i) content += "line " + std::to_string(i) + "\n";
    const auto pdf = host.folder().write("files/big.pdf", content);
    // Both names end in .pdf, so the extension alone would let them through: one is a folder, the
    // other a link to a file that does not exist.
    std::filesystem::create_directories(host.folder() / "files" / "folder.pdf");
    std::filesystem::create_symlink(host.folder() / "files" / "gone.pdf", host.folder() / "files" / "dangling.pdf");

    HttpResponse response = host.get("/test/pdf?path=" + form_encode(pdf.string()));
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "application/pdf");
    EXPECT_EQ(response.header("cache-control"), "private, max-age=60");
    EXPECT_EQ(response.header("content-length"), std::to_string(content.size()));
    // EXPECT_EQ would print both bodies of 2.6 MB on a mismatch.
    EXPECT_TRUE(response.body == content);

    // A clean 404 is possible only if the file is checked before the 200 and its Content-Length go
    // out.
    for (const char* name : {"missing.pdf", "folder.pdf", "dangling.pdf"}) {
        response = host.get("/test/pdf?path=" + form_encode((host.folder() / "files" / name).string()));
        EXPECT_EQ(response.status, 404) << name;
        EXPECT_EQ(reply_json(response)["error"], "PDF is unavailable") << name;
    }
}

TEST(HandlerRules, ExampleStorageAcceptsOnlyPdfsInsideIt) {
    TestHost host(file_routes());
    // The storage folder lies beside the database. The files written below under
    // "data/profile_samples" must land in this same folder.
    const auto root = host.database().path().parent_path() / "profile_samples";
    const auto inside = host.folder().write("data/profile_samples/7/example.pdf", "x");
    host.folder().write("data/profile_samples/7/notes.txt", "x");
    const auto outside = host.folder().write("elsewhere/secret.pdf", "x");
    std::filesystem::create_symlink(outside, root / "7" / "link.pdf");
    std::filesystem::create_symlink(inside, host.folder() / "elsewhere" / "into.pdf");
    // This sibling's name starts with the name of the storage folder, so comparing the paths as
    // plain text prefixes would wrongly accept it.
    std::filesystem::create_directories(host.folder() / "data" / "profile_samples-old");

    // Accepted paths come back with links resolved. canonical() needs an existing file, so this
    // has to follow the write above.
    const auto resolved_inside = std::filesystem::canonical(inside).string();
    // EXAMPLE.PDF was never created under that spelling, so only the root is made canonical in its
    // expected value. The case shows that the extension is matched in either case and that the
    // file need not exist.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {inside.string(), resolved_inside},
        {(root / "7" / "EXAMPLE.PDF").string(), (std::filesystem::canonical(root) / "7" / "EXAMPLE.PDF").string()},
        {(root / "7" / ".." / "7" / "example.pdf").string(), resolved_inside},
        {(host.folder() / "elsewhere" / "into.pdf").string(), resolved_inside},  // a link into the storage
        {(root / "7" / "notes.txt").string(), ""},
        {(root / "7" / "link.pdf").string(), ""},  // a link out of the storage
        {(root / ".." / "elsewhere" / "secret.pdf").string(), ""},
        {outside.string(), ""},
        {(host.folder() / "data" / "profile_samples-old" / "x.pdf").string(), ""},
        {root.string(), ""},
        {"", ""},
    };
    for (const auto& [requested, expected] : cases) {
        const HttpResponse response = host.get("/test/sample?path=" + form_encode(requested));
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(reply_json(response)["path"], expected) << requested;
    }
}

}  // namespace
}  // namespace ravlo::test
