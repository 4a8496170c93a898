/*
 * Runs the HTTP client and server against each other over loopback sockets, and talks to each
 * alone where the other would hide the case. TestServer starts a real server whose handler is a
 * lambda of the test; http_send plays the client, while raw_exchange sends bytes that a proper
 * client would refuse to produce. Handlers run on the server's connection threads, so what they
 * share with the test is atomic, locked, or read after the reply has arrived. Several tests
 * measure time, with limits placed between the expected moment and the next event that could end
 * the wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.h"
#include "fixtures/raw_socket.h"
#include "fixtures/recording_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/thread_count.h"
#include "support/process.h"
#include "support/http_client.h"
#include "support/http_server.h"

namespace ravlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = HttpTransportError::Kind;
using test::raw_exchange;

// Runs a real server on 127.0.0.1 with a free port for the lifetime of the test.
class TestServer {
public:
    // The server is listening once the constructor returns. Handlers often capture test locals by
    // reference, so declare these before the TestServer: locals are destroyed in reverse order,
    // and the server must stop before its handler's data goes.
    explicit TestServer(HttpHandler handler, HttpServerOptions options = {}) : server_(options, std::move(handler)) {
        server_.start();
    }
    std::string url(const std::string& target) const { return server_.base_url() + target; }
    std::uint16_t port() const { return server_.port(); }
    // Gives access to stop(), for the tests that end the server before its destructor does.
    HttpServer& server() { return server_; }

private:
    HttpServer server_;
};

// Sets no Content-Length; the server derives it from the body.
HttpServerResponse text_reply(int status, std::string body) {
    HttpServerResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = std::move(body);
    return response;
}

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    // Explicit limits, so that a server which stops answering fails a test within seconds and does
    // not hang the run.
    request.connect_timeout = 2000ms;
    request.read_timeout = 5000ms;
    return request;
}

// Returns the kind of failure for comparison. Another exception type passes through and fails the
// test by itself. If the request succeeds, the recorded failure still counts, even where the
// caller expects Kind::Other.
HttpTransportError::Kind transport_failure(const HttpRequest& request) {
    try {
        http_send(request);
    } catch (const HttpTransportError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "request did not fail";
    return Kind::Other;
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    // Repeatable text that is not uniform: the step of 7 walks through the 26 letters, and i / 977
    // shifts the cycle by one now and then. Index 0 gives 'a', 1 gives 'h', and 977 gives (6839 +
    // 1) % 26 = 2, so 'c'. Two calls with one size give equal strings.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
    return text;
}

// ---------------------------------------------------------------- encoding helpers

TEST(HttpEncoding, Base64StandardAndUrlSafe) {
    struct Case {
        std::string bytes, standard, url_safe;
    };
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
    // alphabets differ: "+/" against "-_". The binary inputs carry an explicit length because one
    // starts with a zero byte.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\0\x01\xfe", 3), "AAH+", "AAH-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(base64url_encode(c.bytes), c.url_safe) << c.url_safe;
        EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    }
    // Decoding ends at the first "="; a character outside the standard alphabet before it fails.
    EXPECT_EQ(base64_decode("Zm8=ignored!"), "fo");
    // "-" belongs to the URL-safe alphabet alone, so the standard decoder returns no value; it
    // does not skip the character. The line break below is treated the same way.
    EXPECT_EQ(base64_decode("Zm-v"), std::nullopt);
    EXPECT_EQ(base64_decode("Zm9v\n"), std::nullopt);
    // A session token: 32 random bytes make 43 URL-safe characters.
    EXPECT_EQ(base64url_encode(std::string(32, '\xff')).size(), 43u);
}

TEST(HttpEncoding, PercentAndFormEncodingKeepOnlyUnreserved) {
    EXPECT_EQ(percent_encode("claude/opus 4.5~_-"), "claude%2Fopus%204.5~_-");
    EXPECT_EQ(percent_encode("a+b&c=d?e#f%"), "a%2Bb%26c%3Dd%3Fe%23f%25");
    // Works on bytes and not characters: the two UTF-8 bytes of one letter become two escapes, in
    // upper-case hex.
    EXPECT_EQ(percent_encode("Bericht \xc3\xa4.pdf"), "Bericht%20%C3%A4.pdf");
    EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
    // Form encoding writes a space as "+", so a literal "+" has to become %2B to stay distinct.
    EXPECT_EQ(form_encode("a b+c/d"), "a+b%2Bc%2Fd");
}

TEST(HttpEncoding, PercentDecodingAndQueryValues) {
    // "+" stays a plus by default, as in a path. The second argument turns it into a space, as in
    // a query.
    EXPECT_EQ(percent_decode("a%20b%2Fc+d"), "a b/c+d");
    EXPECT_EQ(percent_decode("a%20b+c", true), "a b c");
    // An escape without two hex digits is kept as text: "%zz", "%4" and the last "%" pass through
    // unchanged, while %25 becomes "%".
    EXPECT_EQ(percent_decode("100%25 %zz %4 %"), "100% %zz %4 %");
    EXPECT_EQ(percent_decode("Bericht%20%C3%A4.pdf"), "Bericht \xc3\xa4.pdf");
    EXPECT_EQ(percent_decode(percent_encode(std::string("\0\xff/ x", 5))), std::string("\0\xff/ x", 5));

    struct Case {
        const char* query;
        const char* name;
        const char* value;
    };
    // Parameters split at "&" alone, so "a=1;q=2" is one parameter named a. The value starts after
    // the first "=", which keeps "a=b" whole. An empty value is passed over in favour of a later
    // one, and an absent name gives the same empty text as an empty value. Names are decoded
    // before they are compared.
    const Case cases[] = {
        {"q=acme+2026&category=login", "q", "acme 2026"},
        {"q=acme+2026&category=login", "category", "login"},
        {"path=%5C%5Cnas%5Carchive%5Cx.pdf", "path", "\\\\nas\\archive\\x.pdf"},
        {"q=&q=second", "q", "second"},
        {"q=first&q=second", "q", "first"},
        {"q", "q", ""},
        {"x=1", "q", ""},
        {"", "q", ""},
        {"q%20x=1", "q x", "1"},
        {"a=1;q=2", "q", ""},
        {"examples=7&", "examples", "7"},
        {"v=a=b", "v", "a=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(c.query, c.name), c.value) << c.query << " " << c.name;
}

TEST(HttpEncoding, LoopbackUrls) {
    struct Case {
        const char* url;
        bool loopback;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8765/api", true},
        {"https://127.255.1.2/", true},
        {"http://localhost/", true},
        {"http://LocalHost:80/", true},
        {"http://[::1]:9000/", true},
        {"http://10.0.0.5/", false},
        {"http://0.0.0.0:8765/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://127.0.0.1@example.com/", false},  // user part, host is example.com
        {"http://[::ffff:127.0.0.1]/", false},
        {"http://localhost.example.com/", false},
        {"ftp://127.0.0.1/", false},
        {"127.0.0.1:8765", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

// ---------------------------------------------------------------- client and server together

TEST(Http, RoundTripCarriesMethodTargetHeadersAndBody) {
    // Filled by the handler on a server thread and read here after http_send has returned, when
    // the handler is done.
    HttpServerRequest seen;
    std::string seen_body;
    TestServer server([&](const HttpServerRequest& request, HttpBodyReader& body) {
        seen = request;
        seen_body = body.read_all(MAX_JSON_BODY_BYTES);
        HttpServerResponse response = text_reply(201, "echo:" + seen_body);
        // Header lookup ignores case: the client sends X-Ravlo-Test and the handler asks for the
        // lower-case name.
        response.headers.push_back({"X-Echo", request.header("x-ravlo-test")});
        response.headers.push_back({"Content-Length", "999"});  // ignored: the server counts
        return response;
    });

    HttpRequest request = get(server.url("/api/v1/thing?q=a+b&x=%2F"));
    request.method = "POST";
    request.headers = {{"X-Ravlo-Test", "value 1"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
    request.body = R"({"a":1})";
    const HttpResponse response = http_send(request);

    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"(echo:{"a":1})");
    EXPECT_EQ(response.header("X-ECHO"), "value 1");
    // "echo:" has 5 characters and the JSON body 7, so the server must announce 12 and not the
    // handler's 999.
    EXPECT_EQ(response.header("content-length"), "12");
    EXPECT_EQ(response.header("absent"), "");
    // The client stores response header names in lower case, whatever the server sent.
    for (const auto& header : response.headers) {
        for (char c : header.first) EXPECT_FALSE(c >= 'A' && c <= 'Z') << header.first;
    }

    EXPECT_EQ(seen.method, "POST");
    // target is the request line's text untouched; path and query are its two sides at "?", still
    // encoded. Decoding is left to query_value.
    EXPECT_EQ(seen.target, "/api/v1/thing?q=a+b&x=%2F");
    EXPECT_EQ(seen.path, "/api/v1/thing");
    EXPECT_EQ(seen.query, "q=a+b&x=%2F");
    EXPECT_EQ(seen.peer_address, "127.0.0.1");
    EXPECT_EQ(seen.content_length, std::optional<std::uint64_t>(7));
    EXPECT_EQ(seen.header("X-RAVLO-TEST"), "value 1");
    EXPECT_EQ(seen.header("x-empty"), "");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("expect"), "");  // no 100-continue round trip
    EXPECT_EQ(seen_body, R"({"a":1})");
}

TEST(Http, ErrorStatusesAreReturnedNotThrown) {
    // HTTP statuses are results for the caller to judge. Exceptions are kept for exchanges that
    // brought no complete reply.
    TestServer server([](const HttpServerRequest& request, HttpBodyReader&) {
        return text_reply(request.path == "/missing" ? 404 : 500, "{\"error\": \"Not found\"}");
    });
    EXPECT_EQ(http_send(get(server.url("/missing"))).status, 404);
    const HttpResponse failed = http_send(get(server.url("/boom")));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\": \"Not found\"}");
}

TEST(Http, RedirectIsReturnedNotFollowed) {
    std::atomic<int> calls{0};
    TestServer server([&](const HttpServerRequest&, HttpBodyReader&) {
        ++calls;
        HttpServerResponse response = text_reply(302, "moved");
        response.headers.push_back({"Location", "/elsewhere"});
        return response;
    });
    const HttpResponse response = http_send(get(server.url("/start")));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("location"), "/elsewhere");
    // One call proves that the client did not go on to /elsewhere by itself.
    EXPECT_EQ(calls.load(), 1);
}

TEST(Http, FollowingRedirectsChecksEveryHopBeforeAnyTraffic) {
    // Declared before the first server, whose responder captures it by reference and must be gone
    // first.
    test::RecordingServer other;  // a second origin (another port)
    other.set_responder([](const test::RecordedRequest&) { return test::json_response(200, "other origin"); });
    test::RecordingServer server;
    // A small site of redirects, one status code per path; a path without a branch answers 200
    // "final".
    server.set_responder([&](const test::RecordedRequest& seen) {
        HttpServerResponse response = test::json_response(200, "final");
        if (seen.path == "/a") {
            response.status = 302;
            response.headers.push_back({"Location", "/b?x=1"});
        } else if (seen.path == "/b") {
            response.status = 307;
            // A relative target: seen from /b?x=1, "c" means /c, and the query is not carried
            // over.
            response.headers.push_back({"Location", "c"});
        } else if (seen.path == "/see-other") {
            response.status = 303;
            response.headers.push_back({"Location", "/c"});
        } else if (seen.path == "/loop") {
            response.status = 301;
            response.headers.push_back({"Location", "/loop"});
        } else if (seen.path == "/away") {
            response.status = 308;
            response.headers.push_back({"Location", other.base_url() + "/landing"});
        }
        return response;
    });

    std::vector<std::string> hops;
    // Stands in for the caller's check: it is called with each redirect target in absolute form,
    // before that target is requested.
    auto record = [&](const std::string& url) { hops.push_back(url); };
    std::string final_url;
    HttpRequest request = get(server.base_url() + "/a");
    HttpResponse response = http_send_following(request, 5, record, &final_url);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "final");
    EXPECT_EQ(final_url, server.base_url() + "/c");
    // Three requests but two hops: /a is the caller's own URL and is not passed to the check.
    EXPECT_EQ(hops, (std::vector<std::string>{server.base_url() + "/b?x=1", server.base_url() + "/c"}));

    // 303 after POST continues as GET without the body.
    request.url = server.base_url() + "/see-other";
    request.method = "POST";
    request.body = "payload";
    EXPECT_EQ(http_send_following(request, 5, record).body, "final");
    const auto seen = server.requests();
    // The last recorded request is the one for /c, after the redirect from /see-other.
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().body, "");

    // Too many hops.
    try {
        // /loop always leads to itself, so just the limit of 3 ends it. The caller gets an error
        // and not the last redirect.
        http_send_following(get(server.base_url() + "/loop"), 3, record);
        ADD_FAILURE() << "loop not stopped";
    } catch (const HttpTransportError& error) {
        EXPECT_EQ(error.kind(), Kind::Other);
    }

    // A hop the check refuses is never requested; credentials do not follow to another origin.
    auto refuse_other = [&](const std::string& url) {
        // rfind with position 0 matches at the start alone, so this asks whether the URL begins
        // with the first server's address. The exception type is not one of the client's own, to
        // show that it reaches the caller unchanged.
        if (url.rfind(server.base_url(), 0) != 0) throw std::invalid_argument("refused " + url);
    };
    EXPECT_THROW(http_send_following(get(server.base_url() + "/away"), 5, refuse_other), std::invalid_argument);
    EXPECT_EQ(other.request_count(), 0u);
    // The other server differs by its port alone, and that already makes it another origin.
    HttpRequest with_key = get(server.base_url() + "/away");
    with_key.headers = {{"Authorization", "Bearer t"}, {"x-api-key", "k"}, {"User-Agent", "Ravlo"}};
    EXPECT_EQ(http_send_following(with_key, 5, record).body, "other origin");
    ASSERT_EQ(other.request_count(), 1u);
    EXPECT_EQ(other.requests()[0].header("authorization"), "");
    EXPECT_EQ(other.requests()[0].header("x-api-key"), "");
    // Ordinary headers do follow; just the two that carry credentials are dropped.
    EXPECT_EQ(other.requests()[0].header("user-agent"), "Ravlo");

    // The last part of the base is a file, so its folder is /downloads/x/; ".." leads to
    // /downloads/, and y/z.exe is added there.
    EXPECT_EQ(resolve_url("https://example.com/downloads/x/update.json", "../y/z.exe"),
              "https://example.com/downloads/y/z.exe");
    // A base that can't be parsed gives an empty string and no exception.
    EXPECT_EQ(resolve_url("not a url", "/x"), "");
}

TEST(Http, BodyOverTheLimitIsRefusedAndTheReplyStillArrives) {
    std::atomic<int> refused{0};
    TestServer server([&](const HttpServerRequest&, HttpBodyReader& body) {
        try {
            // read_all throws InputError once the body exceeds the limit it is given. The handler
            // can still answer, although the rest of the body is unread.
            body.read_all(1000);
        } catch (const InputError& error) {
            ++refused;
            return text_reply(413, error.what());
        }
        return text_reply(200, "read");
    });
    // Small, just over the drain bound, and far beyond it: the reply must arrive every time.
    for (const std::size_t size : {1001u, 1024u * 1024u + 10u, 16u * 1024u * 1024u}) {
        HttpRequest request = get(server.url("/upload"));
        request.method = "POST";
        request.body = pattern(size);
        const HttpResponse response = http_send(request);
        // The client may still be sending when the reply goes out, so the server has to keep
        // taking bytes for a while before it closes.
        EXPECT_EQ(response.status, 413) << size;
        EXPECT_EQ(response.body, "The request body is too large") << size;
    }
    EXPECT_EQ(refused.load(), 3);
    HttpRequest small = get(server.url("/upload"));
    small.method = "POST";
    // The limit is inclusive: 1,000 bytes pass and 1,001 are refused.
    small.body = pattern(1000);  // exactly the limit is read
    EXPECT_EQ(http_send(small).body, "read");
}

TEST(Http, UnreadBodyIsDrainedSoTheReplyIsNotReset) {
    // The handler ignores the body. Closing a socket with unread input makes TCP send a reset,
    // which can throw away a reply that the client has not read yet, so the server must empty the
    // socket first.
    TestServer server([](const HttpServerRequest&, HttpBodyReader&) { return text_reply(400, "not read"); });
    // Repeated because a reset is a matter of timing and might not show on the first try.
    for (int i = 0; i < 5; ++i) {
        HttpRequest request = get(server.url("/json"));
        request.method = "POST";
        request.body = pattern(MAX_JSON_BODY_BYTES + 1);
        const HttpResponse response = http_send(request);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, "not read");
    }
}

TEST(Http, UploadIsStreamedInBoundedChunks) {
    std::size_t largest_chunk = 0;
    std::string received;
    TestServer server([&](const HttpServerRequest&, HttpBodyReader& body) {
        // read_to passes the body on piece by piece, so an upload need not fit in one server
        // buffer. The handler collects it here just for the comparison.
        body.read_to(MAX_UPLOAD_BODY_BYTES, [&](std::string_view chunk) {
            largest_chunk = std::max(largest_chunk, chunk.size());
            received.append(chunk);
        });
        return text_reply(201, std::to_string(received.size()));
    });
    HttpRequest request = get(server.url("/api/v1/follow-up/upload"));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/pdf"}};
    request.body = pattern(3 * 1024 * 1024 + 123);
    const HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 201);
    // EXPECT_TRUE on the comparison, so that a failure does not print two texts of 3 MB.
    EXPECT_TRUE(received == request.body);
    // No piece may exceed 1 MiB, so this body of 3,145,851 bytes arrives in at least four.
    EXPECT_LE(largest_chunk, 1024u * 1024u);
}

TEST(Http, StreamedReplyReachesTheClientSink) {
    const std::string file = pattern(2 * 1024 * 1024 + 77);
    TestServer server([&](const HttpServerRequest&, HttpBodyReader&) {
        HttpServerResponse response;
        response.headers = {{"Content-Type", "application/pdf"}};
        // The announced length becomes Content-Length. It has to be known beforehand, since the
        // head goes out before the stream is read.
        response.stream_length = file.size();
        // The stream runs after the handler has returned, so its position lives on the heap and is
        // shared by copies of the function. The file text belongs to the test and outlives the
        // server.
        auto offset = std::make_shared<std::size_t>(0);
        response.body_stream = [&file, offset](char* buffer, std::size_t capacity) {
            // Copies what is left or what fits, whichever is smaller; at the end this gives 0.
            const std::size_t n = std::min(capacity, file.size() - *offset);
            std::memcpy(buffer, file.data() + *offset, n);
            *offset += n;
            return n;
        };
        return response;
    });
    std::string sunk;
    HttpRequest request = get(server.url("/api/v1/preview"));
    request.body_sink = [&](std::string_view chunk) { sunk.append(chunk); };
    const HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-length"), std::to_string(file.size()));
    // With a sink the body is handed over in pieces and is not also kept in the response.
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(sunk == file);
}

TEST(Http, StreamFailureAfterTheStatusLineIsNeverAShortSuccess) {
    // The two ways a source can fail midway: by throwing, and by ending early with a return of 0.
    for (const bool throws : {true, false}) {
        TestServer server([throws](const HttpServerRequest&, HttpBodyReader&) {
            HttpServerResponse response;
            response.stream_length = 3 * 1024 * 1024;
            auto calls = std::make_shared<int>(0);
            response.body_stream = [throws, calls](char* buffer, std::size_t capacity) -> std::size_t {
                // The first call fills the buffer, so the status line and some of the announced 3
                // MiB are on their way before anything fails.
                if ((*calls)++ == 0) {
                    std::memset(buffer, 'p', capacity);
                    return capacity;
                }
                if (throws) throw std::runtime_error("read failed");
                return 0;  // the file ended early
            };
            return response;
        });
        // A 200 can't be taken back, so the server has to close early. The client must notice that
        // fewer bytes came than announced and report that, not return the short body.
        EXPECT_EQ(transport_failure(get(server.url("/api/v1/preview"))), Kind::Other) << throws;
    }
}

TEST(Http, SinkIsNotUsedForErrorStatusesAndItsExceptionReachesTheCaller) {
    TestServer server([](const HttpServerRequest& request, HttpBodyReader&) {
        return text_reply(request.path == "/ok" ? 200 : 404, pattern(5000));
    });
    std::string sunk;
    HttpRequest request = get(server.url("/gone"));
    request.body_sink = [&](std::string_view chunk) { sunk.append(chunk); };
    const HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body.size(), 5000u);
    // The sink is meant for wanted contents. The text of an error status goes to response.body,
    // where the caller can read it.
    EXPECT_TRUE(sunk.empty());

    request.url = server.url("/ok");
    // Thrown in the middle of the transfer, and expected to come out of http_send with its own
    // type, not as a transport error.
    request.body_sink = [](std::string_view) { throw std::length_error("too large"); };
    EXPECT_THROW(http_send(request), std::length_error);
}

// A redirect or an error page whose body never ends: it is collected, so it must stop at its
// cap, whether or not a sink takes the 2xx bodies and whatever the 2xx limit is.
TEST(Http, BodiesOfRedirectsAndErrorsStopAtTheirCap) {
    std::atomic<std::uint64_t> served{0};
    TestServer server([&](const HttpServerRequest& request, HttpBodyReader&) {
        HttpServerResponse response;
        response.status = request.path == "/moved" ? 302 : 500;
        if (response.status == 302) response.headers = {{"Location", "/elsewhere"}};
        response.stream_length = std::uint64_t{1} << 40;  // a terabyte, announced
        // Never ends by itself: each call fills the whole buffer, and the counter tells how far
        // the server got.
        response.body_stream = [&served](char* buffer, std::size_t capacity) {
            std::memset(buffer, 'x', capacity);
            served += capacity;
            return capacity;
        };
        return response;
    });
    struct Case {
        const char* path;
        bool sink;
        std::size_t max_response_bytes;
        const char* text;
    };
    // At 0 or 1 GiB for successful replies, the 65536-byte cap for other statuses decides. At
    // 1,000 the general limit is smaller and wins, and the message names the limit that applied.
    const Case cases[] = {
        {"/moved", true, 0, "The body of the HTTP 302 response is larger than 65536 bytes"},
        {"/moved", false, 0, "The body of the HTTP 302 response is larger than 65536 bytes"},
        {"/broken", true, 0, "The body of the HTTP 500 response is larger than 65536 bytes"},
        {"/broken", false, std::size_t{1} << 30, "The body of the HTTP 500 response is larger than 65536 bytes"},
        {"/broken", false, 1000, "The response is larger than 1000 bytes"},  // the smaller limit holds
    };
    for (const Case& c : cases) {
        served = 0;
        HttpRequest request = get(server.url(c.path));
        // 64 * 1024 = 65536, the number in the expected messages.
        request.max_error_body_bytes = 64 * 1024;
        request.max_response_bytes = c.max_response_bytes;
        bool sunk = false;
        if (c.sink) request.body_sink = [&sunk](std::string_view) { sunk = true; };
        try {
            http_send(request);
            ADD_FAILURE() << c.path << " returned";
        } catch (const HttpTransportError& error) {
            EXPECT_EQ(error.kind(), Kind::TooLarge) << c.path;
            EXPECT_STREQ(error.what(), c.text);
        }
        EXPECT_FALSE(sunk);
        // The client stopped reading: the server got no further than its socket buffers allow.
        EXPECT_LT(served.load(), std::uint64_t{64} * 1024 * 1024) << c.path;
    }

    // The default cap lets an ordinary error page through, body and all.
    TestServer plain([](const HttpServerRequest&, HttpBodyReader&) { return text_reply(503, pattern(200 * 1024)); });
    HttpRequest request = get(plain.url("/busy"));
    // The sink discards what it gets, so the full text in response.body shows that the 503 page
    // bypassed it.
    request.body_sink = [](std::string_view) {};
    const HttpResponse response = http_send(request);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, pattern(200 * 1024));
    request.max_error_body_bytes = 200 * 1024;  // exactly the cap is taken
    EXPECT_EQ(http_send(request).body.size(), 200u * 1024u);
}

TEST(Http, ReadTimeoutBoundsEachWaitNotTheWholeExchange) {
    // Sends the first chunk at once, then one chunk per `gap`.
    auto trickle = [](std::chrono::milliseconds gap, int chunks) {
        return [gap, chunks](const HttpServerRequest&, HttpBodyReader&) {
            HttpServerResponse response;
            // Each call of the stream delivers one byte, so the number of chunks is also the
            // length.
            response.stream_length = static_cast<std::uint64_t>(chunks);
            auto sent = std::make_shared<int>(0);
            response.body_stream = [gap, sent](char* buffer, std::size_t) -> std::size_t {
                // The counter is 0 on the first call, so that byte leaves at once; each later one
                // waits for the gap first.
                if ((*sent)++ > 0) std::this_thread::sleep_for(gap);
                buffer[0] = 'x';
                return 1;
            };
            return response;
        };
    };
    TestServer steady(trickle(100ms, 6));
    HttpRequest request = get(steady.url("/steady"));
    request.read_timeout = 600ms;  // the whole exchange takes longer than this
    EXPECT_EQ(http_send(request).body, "xxxxxx");

    // One byte at once and the second after 1,200 ms, six times the read time-out set below.
    TestServer stalls(trickle(1200ms, 2));
    request.url = stalls.url("/stalls");
    request.read_timeout = 200ms;
    const auto start = Clock::now();
    EXPECT_EQ(transport_failure(request), Kind::Timeout);
    // Below the 1,200 ms gap, so the client gave up by its own clock and was not woken by the
    // second byte.
    EXPECT_LT(Clock::now() - start, 1100ms);
}

TEST(Http, SlowHandlerBeyondTheReadTimeout) {
    TestServer server([](const HttpServerRequest&, HttpBodyReader&) {
        // Nothing is sent while the handler runs, so here the time-out covers the wait for the
        // status line and not a gap within the body.
        std::this_thread::sleep_for(1200ms);
        return text_reply(200, "late");
    });
    HttpRequest request = get(server.url("/slow"));
    request.read_timeout = 200ms;
    const auto start = Clock::now();
    EXPECT_EQ(transport_failure(request), Kind::Timeout);
    EXPECT_LT(Clock::now() - start, 1100ms);
}

TEST(Http, ConnectionRefusedIsAConnectFailure) {
    // A bound socket that does not listen: the port is ours and every connection is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname reads the number back
    // after bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);
    // A refusal is reported at once as Connect, distinct from Timeout, so callers can tell "nobody
    // listens" from "no answer".
    EXPECT_EQ(transport_failure(get("http://127.0.0.1:" + std::to_string(port) + "/")), Kind::Connect);
    ::close(fd);
}

TEST(Http, ConnectTimeoutWhenTheListenerNeverCompletesTheConnection) {
    // A listener with a full accept queue drops further connection attempts unanswered.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The smallest backlog, and accept is never called, so the few places are used up by the
    // connections opened below.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because connect on a blocking socket would itself hang once the queue is
        // full. The results of these calls do not matter.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(filler);
    }
    // Gives the kernel time to finish the handshakes that fit, so that the queue is full before
    // the real request starts.
    std::this_thread::sleep_for(50ms);
    HttpRequest request = get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
    request.connect_timeout = 300ms;
    request.read_timeout = 0ms;  // only the connection limit applies
    request.total_timeout = 5s;  // a safety net for the test
    const auto start = Clock::now();
    // A connection attempt that runs out of time counts as Timeout, not as Connect.
    EXPECT_EQ(transport_failure(request), Kind::Timeout);
    // Well under the 5 s total limit, so connect_timeout is what ended the attempt.
    EXPECT_LT(Clock::now() - start, 2s);
    for (int filler : fillers) ::close(filler);
    ::close(fd);
}

TEST(Http, RefusedRequestsSendNoTraffic) {
    // On Linux a connection to 0.0.0.0 reaches this computer, so every address below would
    // arrive at the server if it were not refused first.
    std::atomic<int> calls{0};
    TestServer server([&](const HttpServerRequest&, HttpBodyReader&) {
        ++calls;
        return text_reply(200, "reached");
    });
    const std::string port = std::to_string(server.port());
    const std::string reply = raw_exchange(server.port(), "GET / HTTP/1.0\r\n\r\n", true, INADDR_ANY);
    // Without this check, a count of zero calls below could merely mean that the address does not
    // work on this computer. "reached" has 7 characters.
    ASSERT_EQ(reply.substr(reply.size() - 7), "reached");  // 0.0.0.0 does arrive here
    calls = 0;

    const std::string refused_urls[] = {
        "http://0.0.0.0:" + port + "/api",
        "http://127.0.0.1@0.0.0.0:" + port + "/api",
        "http://[::ffff:127.0.0.1]:" + port + "/api",
        "ftp://127.0.0.1:" + port + "/",
        "file:///etc/hostname",
        "127.0.0.1:" + port,
    };
    for (const auto& url : refused_urls) EXPECT_EQ(transport_failure(get(url)), Kind::Refused) << url;

    HttpRequest injected = get(server.url("/"));
    // A line break in a value would end the header and begin another of the value's choosing, so
    // the client refuses it before connecting.
    injected.headers = {{"X-Ravlo-Workstation", "PC\r\nX-Evil: 1"}};
    EXPECT_EQ(transport_failure(injected), Kind::Refused);
    // A space is not allowed in a header name.
    injected.headers = {{"Bad Name", "x"}};
    EXPECT_EQ(transport_failure(injected), Kind::Refused);
    HttpRequest bad_method = get(server.url("/"));
    // The method is text at the start of the request line, so a line break in it would let it
    // write a request line of its own.
    bad_method.method = "GET /x HTTP/1.1\r\n";
    EXPECT_EQ(transport_failure(bad_method), Kind::Refused);
    // Still zero after the refused addresses, headers and method: they failed before a byte was
    // sent.
    EXPECT_EQ(calls.load(), 0);

    // The host API's own client may speak plain HTTP beyond loopback when it says so.
    HttpRequest network = get("http://0.0.0.0:" + port + "/api");
    // Lifts the rule for this one request. The same address that was refused above is now reached.
    network.allow_plain_http_to_network = true;
    EXPECT_EQ(http_send(network).body, "reached");
    EXPECT_EQ(calls.load(), 1);
}

// Port 0 lets the system choose, and the number is read back before the socket is closed. It is
// reserved just until then, so use it right away. openssl needs it because it takes its port on
// the command line.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Makes a real connection and closes it without sending, so the server probed sees a visitor that
// leaves at once.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

TEST(Http, CertificatesAreChecked) {
    // A TLS server on loopback with a self-signed certificate that names 127.0.0.1.
    test::TempDir dir;
    ProcessRequest make_cert;
    // The certificate carries the right address, so a refusal is about the unknown issuer and not
    // about the name. -nodes leaves the key without a passphrase, which would otherwise be asked
    // for.
    make_cert.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1"};
    make_cert.working_directory = dir.path().string();
    try {
        // Without a usable openssl the test is skipped and not failed: a non-zero exit and a
        // program that can't be started both end here or in the catch below.
        if (run_process(make_cert).exit_code != 0) GTEST_SKIP() << "openssl could not make a certificate";
    } catch (const ProcessStartError&) {
        GTEST_SKIP() << "no openssl program";
    }
    const std::uint16_t port = free_port();
    ProcessRequest serve;
    serve.argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", "cert.pem",
                  "-key", "key.pem", "-www", "-quiet"};
    serve.working_directory = dir.path().string();
    const int pid = start_detached_process(serve);
    // Ends the server process on each way out of the test, including an ASSERT that returns early.
    struct Kill {
        int pid;
        ~Kill() { ::kill(pid, SIGTERM); }
    } kill_server{pid};
    // The process needs a moment before it listens, so the port is probed every 20 ms for at most
    // 5 s.
    const auto end = Clock::now() + 5s;
    while (!accepts_connections(port) && Clock::now() < end) std::this_thread::sleep_for(20ms);
    // Probed once more, because the loop also ends when its time is up.
    ASSERT_TRUE(accepts_connections(port));

    EXPECT_EQ(transport_failure(get("https://127.0.0.1:" + std::to_string(port) + "/")), Kind::Tls);

    // TLS spoken to a plain HTTP server fails as TLS too, and the server goes on.
    TestServer plain([](const HttpServerRequest&, HttpBodyReader&) { return text_reply(200, "plain"); });
    EXPECT_EQ(transport_failure(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/")), Kind::Tls);
    // The same server answers a plain request afterwards, so the broken handshake cost it one
    // connection and no more.
    EXPECT_EQ(http_send(get(plain.url("/"))).body, "plain");
}

TEST(Http, HandlerExceptionClosesWithoutReplyAndServingGoesOn) {
    TestServer server([](const HttpServerRequest& request, HttpBodyReader& body) -> HttpServerResponse {
        // An exception from the handler ends its connection without a reply, so its text does not
        // become a response.
        if (request.path == "/throw") throw std::runtime_error("password=secret");
        if (request.path == "/drop") {
            HttpServerResponse response;
            response.drop_connection = true;
            return response;
        }
        if (request.path == "/bad-header") {
            HttpServerResponse response = text_reply(200, "x");
            // The server refuses to send a header value with a line break, which would become a
            // second header, and drops the connection in its place.
            response.headers.push_back({"X-Split", "a\r\nX-Injected: b"});
            return response;
        }
        return text_reply(200, body.read_all(100));
    });
    for (const char* path : {"/throw", "/drop", "/bad-header"}) {
        HttpRequest request = get(server.url(path));
        request.method = "POST";
        request.body = pattern(300000);  // unread: the close must still be clean
        // Other and not Timeout: the client sees the connection close and does not have to wait
        // for its read limit.
        EXPECT_EQ(transport_failure(request), Kind::Other) << path;
    }
    HttpRequest request = get(server.url("/fine"));
    request.method = "POST";
    request.body = "still serving";
    EXPECT_EQ(http_send(request).body, "still serving");
}

TEST(Http, ConcurrentRequestsAreServedInParallel) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    TestServer server([&](const HttpServerRequest&, HttpBodyReader& body) {
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // value: with now = 3 and another thread storing 4 first, seen becomes 4 and the loop ends
        // without lowering it.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Keeps each handler busy long enough for the others to overlap with it.
        std::this_thread::sleep_for(100ms);
        --running;
        return text_reply(200, body.read_all(1000));
    });
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < 12; ++i) {
        // launch::async forces a real thread for each request; the default policy could run them
        // one after another. i is captured by value because the loop goes on changing it.
        replies.push_back(std::async(std::launch::async, [&, i] {
            HttpRequest request = get(server.url("/echo"));
            request.method = "POST";
            request.body = "request " + std::to_string(i);
            return http_send(request).body;
        }));
    }
    // Each client must get its own text back, so replies are not mixed up between connections.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(replies[i].get(), "request " + std::to_string(i));
    // Two at a time is proof enough; how many overlap depends on the computer.
    EXPECT_GT(most.load(), 1);
}

TEST(Http, StopWaitsForTheRunningRequestAndThenRefusesConnections) {
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    auto server = std::make_unique<TestServer>([&](const HttpServerRequest&, HttpBodyReader&) {
        // A promise can be set once, so the handler may run once in this test. The later request
        // has to fail before it reaches the handler.
        entered.set_value();
        std::this_thread::sleep_for(400ms);
        finished = true;
        return text_reply(200, "done");
    });
    const std::string url = server->url("/long");
    auto reply = std::async(std::launch::async, [&] { return http_send(get(url)); });
    // Without this wait, stop() might come before the request had arrived and would have nothing
    // to wait for.
    entered.get_future().wait();
    server->server().stop();
    // Checked right after stop(): the flag is set at the end of a 400 ms sleep, so stop() must
    // have waited for the handler.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(reply.get().body, "done");
    // The listening socket is closed, so the same URL is now refused at once.
    EXPECT_EQ(transport_failure(get(url)), Kind::Connect);
    server->server().stop();  // a second stop is harmless
}

TEST(Http, StopIsBoundedWhenAConnectionHangs) {
    HttpServerOptions options;
    // The longest that stopping may wait for running handlers; the handler below runs until it is
    // released.
    options.stop_timeout = 200ms;
    std::promise<void> entered;
    // Shared ownership, since the handler is still polling the flag after the server object has
    // been destroyed.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto server = std::make_unique<TestServer>(
        [&entered, release](const HttpServerRequest&, HttpBodyReader&) {
            entered.set_value();
            while (!*release) std::this_thread::sleep_for(10ms);
            return text_reply(200, "late");
        },
        options);
    // The address is copied into the lambda, because the server it came from is destroyed while
    // this request is open.
    auto reply = std::async(std::launch::async, [url = server->url("/hang")] {
        HttpRequest request = get(url);
        request.read_timeout = 3000ms;
        return http_send(request).status;
    });
    entered.get_future().wait();
    const auto start = Clock::now();
    server.reset();  // destructor stops; the connection thread keeps the shared state alive
    // Allows far more than the 200 ms, to tolerate a busy computer, and still rules out waiting
    // for the handler.
    EXPECT_LT(Clock::now() - start, 2000ms);
    *release = true;
    // The connection thread finishes its reply although the server is gone, so waiting callers are
    // not cut off.
    EXPECT_EQ(reply.get(), 200);
}

// A connection's thread serves the next connections too, instead of one thread being started
// for every request, and stop() ends the threads it kept.
TEST(Http, ConnectionThreadsServeLaterConnectionsAndEndAtStop) {
    // Taken before the server exists, as the baseline to which the count must return after stop().
    const std::size_t before = test::thread_count();
    ASSERT_GT(before, 0U) << "no thread count in /proc/self/status";
    std::mutex mutex;
    std::set<std::thread::id> serving;
    auto server = std::make_unique<TestServer>([&](const HttpServerRequest&, HttpBodyReader&) {
        // Handlers may run on different threads, and std::set needs a lock for that.
        std::lock_guard lock(mutex);
        serving.insert(std::this_thread::get_id());
        return text_reply(200, "ok");
    });
    constexpr int REQUESTS = 30;
    // One request after another, so that a thread is free again by the time the next connection
    // comes.
    for (int i = 0; i < REQUESTS; ++i) EXPECT_EQ(http_send(get(server->url("/ping"))).body, "ok");
    {
        std::lock_guard lock(mutex);
        // Fewer than 10 threads for 30 requests. Not exactly one, because a new connection may
        // come before the last thread is ready again.
        EXPECT_LT(serving.size(), static_cast<std::size_t>(REQUESTS / 3)) << "a thread per connection";
    }
    EXPECT_GT(test::thread_count(), before);  // the accept thread and at least one kept
    server->server().stop();
    // Threads that are ending may still be counted for a moment, so the number is polled for up to
    // 5 s.
    const auto deadline = Clock::now() + 5s;
    while (test::thread_count() > before && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::thread_count(), before);
    EXPECT_EQ(transport_failure(get(server->url("/ping"))), Kind::Connect);
}

TEST(Http, RecordingServerRecordsAndAnswersInOrder) {
    test::RecordingServer server;
    // Queued answers are used up first, one per request. After that the fixture answers "{}",
    // until a responder takes over.
    server.enqueue(test::json_response(429, R"({"error":{"message":"busy"}})"));
    HttpRequest request = get(server.base_url() + "/v1/messages?beta=true");
    request.method = "POST";
    request.headers = {{"x-api-key", "k-123"}, {"anthropic-version", "2023-06-01"}};
    request.body = R"({"model":"m"})";
    EXPECT_EQ(http_send(request).status, 429);
    EXPECT_EQ(http_send(request).body, "{}");
    server.set_responder([](const test::RecordedRequest& seen) { return test::json_response(200, seen.path); });
    EXPECT_EQ(http_send(request).body, "/v1/messages");

    const auto requests = server.requests();
    // Three requests were sent, one for each source of answers, and they are recorded in order of
    // arrival.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].query, "beta=true");
    EXPECT_EQ(requests[0].header("X-API-KEY"), "k-123");
    EXPECT_EQ(requests[0].body, R"({"model":"m"})");
}

// ---------------------------------------------------------------- framing the server answers itself

TEST(HttpServerFraming, MalformedHeadsAreAnsweredByTheServer) {
    std::atomic<int> calls{0};
    HttpServerOptions options;
    // Set low so that a header of 5,000 characters exceeds it.
    options.max_head_bytes = 4096;
    TestServer server(
        [&](const HttpServerRequest&, HttpBodyReader&) {
            ++calls;
            return text_reply(200, "handled");
        },
        options);
    struct Case {
        std::string request;
        const char* status_line;
    };
    // Two lengths that disagree leave the end of the body undecided, so the request is refused and
    // neither number is trusted. PUT and DELETE are well formed but not served, hence 501 and not
    // 400.
    const Case cases[] = {
        {"garbage\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /x HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /x HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.0 400 Bad Request"},
        {"GET /x HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /x HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large"},
        {"PUT /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 501 Not Implemented"},
        {"DELETE /x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
    };
    for (const auto& c : cases) {
        // Raw bytes are needed here, because the client would refuse to build most of these
        // requests.
        const std::string reply = raw_exchange(server.port(), c.request);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.request.substr(0, 40);
    }
    // The handler was not called: the server answered each of these from the head alone.
    EXPECT_EQ(calls.load(), 0);
    // A well-formed HTTP/1.0 request still works, and the reply is HTTP/1.0 with a length.
    const std::string reply = raw_exchange(server.port(), "GET /ok HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 200 OK");
    // "handled" has 7 characters. The line breaks on both sides make sure that this is a whole
    // header line.
    EXPECT_NE(reply.find("\r\nContent-Length: 7\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 7), "handled");
}

TEST(HttpServerFraming, MissingLengthOrChunkedBodyGivesTheHandlerNoBody) {
    std::vector<std::string> bodies;
    std::vector<bool> had_length;
    std::mutex mutex;
    TestServer server([&](const HttpServerRequest& request, HttpBodyReader& body) {
        // Without a Content-Length the server can't tell where a body ends, so the handler reads
        // an empty one. Chunked framing is not decoded, and "hello" does not arrive.
        std::string text = body.read_all(MAX_JSON_BODY_BYTES);
        std::lock_guard lock(mutex);
        bodies.push_back(text);
        // Tells a missing length from a length of 0, as both give an empty body.
        had_length.push_back(request.content_length.has_value());
        return text_reply(200, "ok");
    });
    const std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    const std::string no_length = "POST /x HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const auto& request : {chunked, no_length}) {
        const std::string reply = raw_exchange(server.port(), request);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 200 OK");
    }
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], "");
    EXPECT_EQ(bodies[1], "");
    EXPECT_FALSE(had_length[0]);
    EXPECT_FALSE(had_length[1]);
}

// Answers with the body (at most 1,000 bytes) and counts the bodies that could not be read.
HttpHandler echo_counting_failures(std::atomic<int>& failures) {
    // Holds a reference to the caller's counter, which must therefore outlive the server that gets
    // this handler.
    return [&failures](const HttpServerRequest&, HttpBodyReader& body) {
        try {
            return text_reply(200, body.read_all(1000));
        } catch (const RuntimeFailure&) {
            ++failures;
            // Passed on, so that the server closes the connection without a reply; answering here
            // would make a cut-off body look handled.
            throw;
        }
    };
}

TEST(HttpServerFraming, TruncatedBodyAndSilentClientsAreClosedWithoutReply) {
    std::atomic<int> failures{0};
    HttpServerOptions options;
    // The longest silence allowed between two arrivals on a connection, kept short so the two
    // cases that stay open end soon.
    options.receive_timeout = 300ms;
    TestServer server(
        echo_counting_failures(failures),
        options);
    // The peer closes after 10 of 100 bytes.
    EXPECT_EQ(raw_exchange(server.port(), "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"), "");
    // The peer stops sending the body but keeps the connection open.
    EXPECT_EQ(raw_exchange(server.port(), "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\n01234", false), "");
    // Half a head, then silence: closed after the receive time-out.
    const auto start = Clock::now();
    // false leaves the sending side open, so the server sees silence and not the end of the input.
    EXPECT_EQ(raw_exchange(server.port(), "GET /x HTTP/1.1\r\nHost:", false), "");
    EXPECT_LT(Clock::now() - start, 3000ms);
    // Two and not three: the request with half a head never reached the handler.
    EXPECT_EQ(failures.load(), 2);
    EXPECT_EQ(raw_exchange(server.port(), "POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nok").substr(0, 15),
              "HTTP/1.0 200 OK");
}

// Sends one byte at a time, each after the previous wait for an answer (200 ms on the
// socket), until the server closes; gives the time that took (at most 10 s).
Clock::duration trickle_until_closed(int fd, Clock::time_point start) {
    while (Clock::now() - start < 10s) {
        ::send(fd, "x", 1, MSG_NOSIGNAL);
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        // 0 is an orderly close and a hard error is a reset; both end the loop. EAGAIN means that
        // the socket's own 200 ms wait ran out, so the server is still there and gets the next
        // byte.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    return Clock::now() - start;
}

// A body that trickles in (a byte every 200 ms, each wait well inside the receive time-out)
// is cut off once the request's time is up.
TEST(HttpServerLimits, ATricklingBodyIsClosedWithinTheRequestDeadline) {
    std::atomic<int> failures{0};
    HttpServerOptions options;
    // Each byte starts this wait anew, so with one every 200 ms it would never run out. The limit
    // for the whole request has to end it.
    options.receive_timeout = 5000ms;
    options.request_timeout = 1000ms;
    options.min_body_rate = 1000000;  // 1,000 bytes are given 1 ms beyond the request time
    TestServer server(
        echo_counting_failures(failures),
        options);
    const int fd = test::raw_connect(server.port(), 200ms);
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
    const auto start = Clock::now();
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto took = trickle_until_closed(fd, start);
    ::close(fd);
    // At five bytes a second the 1,000 bytes would take 200 s. The deadline is near 1 s, and 4 s
    // stays below the 5 s receive time-out, so the request limit is what closed the connection.
    EXPECT_LT(took, 4000ms);
    // The handler was already reading the body, so the cut reaches it as a failed read.
    EXPECT_EQ(failures.load(), 1);
}

// A head that trickles in is closed at the same deadline.
TEST(HttpServerLimits, ATricklingHeadIsClosedWithinTheRequestDeadline) {
    HttpServerOptions options;
    options.receive_timeout = 5000ms;
    options.request_timeout = 1000ms;
    TestServer server([](const HttpServerRequest&, HttpBodyReader&) { return text_reply(200, "ok"); }, options);
    const int fd = test::raw_connect(server.port(), 200ms);
    // No line break follows, so each trickled byte extends this header's value and the head is
    // never complete.
    const std::string head = "GET /x HTTP/1.1\r\nX-Slow: ";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const auto took = trickle_until_closed(fd, Clock::now());
    ::close(fd);
    // The handler has not been called at this stage, so the server must apply the deadline while
    // it reads the head as well.
    EXPECT_LT(took, 4000ms);
}

// Beyond max_connections the server waits briefly for a place, then answers 503 at once;
// once a place frees, callers are served again.
TEST(HttpServerLimits, ConnectionsOverTheCapAreAnswered503) {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool release = false;
    HttpServerOptions options;
    options.max_connections = 2;
    options.connection_wait = 300ms;
    TestServer server(
        [&](const HttpServerRequest& request, HttpBodyReader&) {
            if (request.path == "/hold") {
                std::unique_lock lock(mutex);
                ++waiting;
                changed.notify_all();
                // Waiting gives up the mutex, so the second held request can enter and be counted.
                // The predicate also covers a wake-up without cause.
                changed.wait(lock, [&] { return release; });
            }
            return text_reply(200, "ok");
        },
        options);
    std::vector<std::future<std::string>> held;
    for (int i = 0; i < 2; ++i) {
        // Each held request blocks its caller, so each needs a thread of its own.
        held.push_back(std::async(std::launch::async, [&] {
            return raw_exchange(server.port(), "GET /hold HTTP/1.0\r\n\r\n");
        }));
    }
    {
        std::unique_lock lock(mutex);
        // Both places must be taken before the third caller comes, or it would be served normally.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return waiting == 2; }));
    }
    const auto start = Clock::now();
    const std::string refused = raw_exchange(server.port(), "GET /other HTTP/1.0\r\n\r\n");
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.0 503 Service Unavailable");
    // 250 and not 300 ms, to leave room for differences between the clocks and timers involved.
    EXPECT_GE(Clock::now() - start, 250ms);  // it waited for a place first
    EXPECT_LT(Clock::now() - start, 3000ms);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex: otherwise a handler could check the flag, miss the notification and
        // then sleep on.
        release = true;
    }
    changed.notify_all();
    for (auto& reply : held) EXPECT_EQ(reply.get().substr(0, 15), "HTTP/1.0 200 OK");
    // The held replies were read to their end first, so their places are free or become free
    // within the wait.
    const std::string served = raw_exchange(server.port(), "GET /other HTTP/1.0\r\n\r\n");
    EXPECT_EQ(served.substr(0, 15), "HTTP/1.0 200 OK");
}

TEST(HttpServerFraming, StartFailsWhenThePortIsTaken) {
    TestServer first([](const HttpServerRequest&, HttpBodyReader&) { return text_reply(200, ""); });
    HttpServerOptions options;
    options.port = first.port();
    // Constructing a server takes no port; start() does, and reports the conflict as
    // RuntimeFailure.
    HttpServer second(options, [](const HttpServerRequest&, HttpBodyReader&) { return text_reply(200, ""); });
    EXPECT_THROW(second.start(), RuntimeFailure);
    HttpServerOptions bad;
    // Not a numeric address. It is reported in the same way, at start() and not earlier.
    bad.bind_address = "not-an-address";
    HttpServer third(bad, [](const HttpServerRequest&, HttpBodyReader&) { return text_reply(200, ""); });
    EXPECT_THROW(third.start(), RuntimeFailure);
    // The first server is unaffected by the failed attempts on its port.
    EXPECT_EQ(first.server().base_url(), "http://127.0.0.1:" + std::to_string(first.port()));
}

}  // namespace
}  // namespace ravlo
