// The server core against a real in-process host over loopback: health, sign-in and
// sign-out, the session check and matching order, body framing, the host-only rule,
// unexpected failures, concurrency and shut-down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/store/database_accounts.h"
#include "engine/config/version.h"
#include "host/handler_rules.h"
#include "host/host.h"
#include "support/errors.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_host.h"

namespace ravlo::test {
namespace {

using namespace std::chrono_literals;

// Adds no Authorization header, so it suits routes that need no session.
HttpRequest get_request(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

// A reply without an "error" member gives an empty string, which then fails the comparison in the
// test instead of throwing.
std::string error_text(const HttpResponse& response) { return reply_json(response).value("error", std::string()); }

// Extra routes for the framing tests: echo the JSON body, a host-only route, a route that
// fails in a way no route expects, and a route that reports the workstation headers.
void add_test_routes(RouteTable& table) {
    // json_body() throws on a bad body and the host turns that into a 400, so this route needs no
    // error handling of its own.
    table.add("POST", "/test/echo", [](RavloRequestHandler& h) { return h.send(200, h.json_body()); });
    table.add("GET", "/test/host-only", [](RavloRequestHandler& h) { return h.send(200, Json::object()); },
              host_only("Only on the host"));
    // The return type must be written out: the body only throws, so the lambda would otherwise be
    // deduced to return void.
    table.add("GET", "/test/crash", [](RavloRequestHandler&) -> HttpServerResponse {
        throw std::runtime_error("secret-password-123");
    });
    table.add("GET", "/test/workstation", [](RavloRequestHandler& h) {
        const auto [workstation, windows_user] = h.workstation();
        return h.send(200, Json{{"workstation", workstation}, {"windows_user", windows_user}});
    });
    // Reports what the host concluded about the caller: whether the request counts as local, and
    // whose session it carries.
    table.add("GET", "/test/local", [](RavloRequestHandler& h) {
        return h.send(200, Json{{"local", h.is_local_request()}, {"user", h.username().value_or("")}});
    });
}

TestHostOptions with_test_routes() {
    TestHostOptions options;
    options.routes = add_test_routes;
    return options;
}

TEST(HostServer, HealthNeedsNoSessionAndReportsTheStore) {
    TestHost host;
    const HttpResponse response = host.get("/api/v1/health", "");
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.header("cache-control"), "no-store");
    const Json body = reply_json(response);
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["version"], APP_VERSION);
    EXPECT_EQ(body["schema_version"], DATABASE_SCHEMA_VERSION);
    EXPECT_EQ(body["configured"], true);
    EXPECT_FALSE(body["host_name"].get<std::string>().empty());

    // Without a user account the host still answers the health check, but reports that it is not
    // configured.
    TestHostOptions bare;
    bare.with_user = false;
    TestHost unconfigured(bare);
    EXPECT_EQ(reply_json(unconfigured.get("/api/v1/health", ""))["configured"], false);
}

TEST(HostServer, SignInGivesAWorkingTokenAndAuditsTheBodyValues) {
    TestHost host;
    const std::string long_name(150, 'w');
    // The name carries extra spaces at both ends, and the workstation is longer than the audit log
    // keeps.
    const Json body = {{"username", "  archive admin "}, {"password", TEST_HOST_PASSWORD},
                       {"workstation", long_name}, {"windows_username", "DOMAIN\\jo"}};
    const HttpResponse response = host.post("/api/v1/auth/login", body.dump(), "");
    ASSERT_EQ(response.status, 200) << response.body;
    const Json reply = reply_json(response);
    EXPECT_EQ(reply["username"], TEST_HOST_USERNAME);  // the stored spelling
    const std::string token = reply["token"];
    EXPECT_EQ(token.size(), 43u);
    EXPECT_NE(token, host.token());
    // For a GET the session is checked before the route is looked up, so a token the host did not
    // know would give 401 here, not 404.
    EXPECT_EQ(host.get("/api/v1/no-such-route", token).status, 404);  // the session is known

    const auto events = list_audit_events(host.database(), "", "login");
    // The session that the test host starts with left no event of its own; otherwise there would
    // be two.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "Sign in");
    EXPECT_EQ(events[0].result, "success");
    EXPECT_EQ(events[0].username, TEST_HOST_USERNAME);
    // The 150 characters sent are cut to 100.
    EXPECT_EQ(events[0].workstation, std::string(100, 'w'));
    EXPECT_EQ(events[0].windows_username, "DOMAIN\\jo");
}

TEST(HostServer, FailedSignInsAreRefusedAndAudited) {
    TestHost host;
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* error;
        bool audited;
    };
    // An empty body and one over the limit both read as an empty object. They count as a sign-in
    // with no name or password: 401 and audited. A body that cannot be parsed never becomes an
    // attempt: 400 and no event. Four cases are audited, which stays below the five free failures;
    // more of them could meet the back-off and get 429.
    const std::vector<Case> cases = {
        {"wrong password", Json{{"username", TEST_HOST_USERNAME}, {"password", "nope nope"}}.dump(), 401,
         "Incorrect username or password", true},
        {"unknown user", Json{{"username", "Someone"}, {"password", TEST_HOST_PASSWORD}}.dump(), 401,
         "Incorrect username or password", true},
        {"empty body", "", 401, "Incorrect username or password", true},
        {"not JSON", "username=admin", 400, "Invalid request", false},
        {"JSON that is not an object", "[1, 2]", 400, "Invalid request", false},
        {"not UTF-8", "{\"username\": \"\xff\"}", 400, "Invalid request", false},
        {"body over the limit", std::string(MAX_JSON_BODY_BYTES + 1, ' '), 401, "Incorrect username or password",
         true},
    };
    // Running total of the failures expected so far. Checking it after each case ties a missing or
    // surplus event to the case that caused it.
    std::size_t audited = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const HttpResponse response = host.post("/api/v1/auth/login", test.body, "");
        EXPECT_EQ(response.status, test.status);
        EXPECT_EQ(error_text(response), test.error);
        if (test.audited) ++audited;
        const auto events = list_audit_events(host.database(), "", "login", "failed");
        EXPECT_EQ(events.size(), audited);
    }
    const auto events = list_audit_events(host.database(), "", "login", "failed");
    ASSERT_FALSE(events.empty());
    // Events are listed newest first, so the last one belongs to the first case, the wrong
    // password.
    EXPECT_EQ(events.back().username, TEST_HOST_USERNAME);  // the name as given
}

// A body nested 60,000 levels deep (well under the body limit) is refused before anything
// copies or walks it, on sign-in (no token) and on a route with one; the host serves on.
TEST(HostServer, DeeplyNestedBodiesAreRefusedAndTheHostServesOn) {
    TestHost host(with_test_routes());
    // One object around 60,000 arrays comes to 120,014 bytes: 13 for the opening text, 120,000
    // brackets and the closing brace.
    std::string deep = "{\"username\": ";
    for (int i = 0; i < 60000; ++i) deep += '[';
    for (int i = 0; i < 60000; ++i) deep += ']';
    deep += "}";
    ASSERT_LT(deep.size(), MAX_JSON_BODY_BYTES);

    // Sign-in gives the same general message for every malformed body, while the echo route below
    // names the depth limit.
    const HttpResponse sign_in = host.post("/api/v1/auth/login", deep, "");
    EXPECT_EQ(sign_in.status, 400);
    EXPECT_EQ(error_text(sign_in), "Invalid request");
    // The body is refused before it counts as an attempt, so it leaves neither a success nor a
    // failure in the log.
    EXPECT_TRUE(list_audit_events(host.database(), "", "login").empty());

    const HttpResponse echoed = host.post("/test/echo", deep, host.token());
    EXPECT_EQ(echoed.status, 400);
    EXPECT_EQ(error_text(echoed), "The request body is nested more than 64 levels deep");

    // 64 levels (the object and 63 arrays) are still read.
    std::string deepest_allowed = "{\"a\": " + std::string(63, '[') + std::string(63, ']') + "}";
    // The outer object counts as the first level, so 63 arrays inside it reach exactly 64.
    EXPECT_EQ(host.post("/test/echo", deepest_allowed, host.token()).status, 200);

    // A fresh request without a token shows that the two deep bodies did not bring the host down.
    const HttpResponse health = http_send(get_request(host.url("/api/v1/health")));
    EXPECT_EQ(health.status, 200);
}

// JSON bodies must say they are JSON: a web page can post text/plain to any address without
// the browser asking first, but not application/json.
TEST(HostServer, JsonBodiesNeedAJsonContentType) {
    TestHost host(with_test_routes());
    // Builds the request by hand so that the Content-Type can be varied or left out. The one body
    // suits both routes: the echo route returns it, and sign-in accepts it as valid credentials.
    const auto post_as = [&](const std::string& path, const std::string& type, const std::string& token) {
        HttpRequest request;
        request.method = "POST";
        request.url = host.url(path);
        request.body = Json{{"username", TEST_HOST_USERNAME}, {"password", TEST_HOST_PASSWORD}}.dump();
        if (!type.empty()) request.headers.emplace_back("Content-Type", type);
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        return http_send(request);
    };
    struct Case {
        const char* type;
        bool accepted;
    };
    // The type is compared without regard to case, and parameters such as charset are ignored. It
    // must match as a whole, though, so "application/jsonp" is refused, and so is a missing
    // header.
    const Case cases[] = {
        {"application/json", true},     {"application/json; charset=utf-8", true}, {"Application/JSON", true},
        {"text/plain", false},          {"application/x-www-form-urlencoded", false},
        {"multipart/form-data", false}, {"", false},
        {"application/jsonp", false},
    };
    for (const Case& c : cases) {
        // Each type is tried both with a session and on sign-in, because the rule has to hold
        // before anyone is signed in as well.
        SCOPED_TRACE(c.type);
        const HttpResponse echoed = post_as("/test/echo", c.type, host.token());
        EXPECT_EQ(echoed.status, c.accepted ? 200 : 400);
        if (!c.accepted) {
            EXPECT_EQ(error_text(echoed), BODY_NOT_JSON_TYPE);
        }
        const HttpResponse sign_in = post_as("/api/v1/auth/login", c.type, "");
        EXPECT_EQ(sign_in.status, c.accepted ? 200 : 400);
        if (!c.accepted) {
            EXPECT_EQ(error_text(sign_in), "Invalid request");
        }
    }
    // Refused sign-ins wrote nothing; each accepted one its success event.
    EXPECT_EQ(list_audit_events(host.database(), "", "login", "failed").size(), 0u);
    // Three of the types in the table are accepted, and each signs in once. Adding an accepted
    // type changes this count.
    EXPECT_EQ(list_audit_events(host.database(), "", "login", "success").size(), 3u);
}

// A failed sign-in audits the name as given, cut to 100 characters like the two
// workstation values beside it, so a huge name cannot fill the disk.
TEST(HostServer, AFailedSignInAuditsTheNameCut) {
    TestHost host;
    // The first character takes two bytes in UTF-8, which tells a cut by characters from a cut by
    // bytes. The body still has to fit the JSON limit, because an oversized one reads as empty and
    // the name would be lost.
    const std::string huge = "é" + std::string(900000, 'n');
    const HttpResponse response =
        host.post("/api/v1/auth/login", Json{{"username", huge}, {"password", "wrong"}}.dump(), "");
    EXPECT_EQ(response.status, 401);
    const auto events = list_audit_events(host.database(), "", "login", "failed");
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].username.has_value());
    // One "é" and 99 "n" make 100 characters in 101 bytes. A cut at 100 bytes would leave only 98
    // "n".
    EXPECT_EQ(*events[0].username, "é" + std::string(99, 'n'));
}

// The back-off, with the host's monotonic clock in the test's hand: five failures are free,
// then each further attempt waits 1, 2, 4 ... seconds after the last failure. A refused
// attempt is answered at once, audited nowhere, and costs no key derivation.
TEST(HostServer, FailedSignInsBackOff) {
    // The time in milliseconds. It is atomic because the host's threads read it while the test
    // sets it, and shared so that the clock function keeps it alive.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    TestHostOptions options;
    options.server.monotonic_clock = [now] { return MonotonicClock::time_point(std::chrono::milliseconds(now->load())); };
    TestHost host(std::move(options));
    const auto sign_in = [&](const std::string& password) {
        return host.post("/api/v1/auth/login", Json{{"username", TEST_HOST_USERNAME}, {"password", password}}.dump(), "");
    };
    const auto failed_events = [&] { return list_audit_events(host.database(), "", "login", "failed").size(); };

    // All five failures happen at time 0, and none of them is made to wait.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in("wrong").status, 401);
    HttpResponse refused = sign_in(TEST_HOST_PASSWORD);  // even the right password waits
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(error_text(refused), "Too many failed sign-ins. Try again in 1 second.");
    EXPECT_EQ(refused.header("Retry-After"), "1");
    // Still five: the attempt answered with 429 wrote no event.
    EXPECT_EQ(failed_events(), 5u);

    // One second after the last failure the wait is over, with the exact boundary included.
    now->store(1000);
    EXPECT_EQ(sign_in("wrong").status, 401);  // the sixth failure: the next waits 2 s
    // The sixth failure was at 1000 ms and its wait runs to 3000 ms, so at 2000 ms one second is
    // left. Retry-After gives the time remaining, not the full wait.
    now->store(2000);
    refused = sign_in("wrong");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(error_text(refused), "Too many failed sign-ins. Try again in 1 second.");
    EXPECT_EQ(refused.header("Retry-After"), "1");
    // Had the refused attempt at 2000 ms restarted the wait, this one would still be refused.
    now->store(3000);
    EXPECT_EQ(sign_in("wrong").status, 401);  // the seventh: the next waits 4 s
    // The seventh failure has just happened at 3000 ms, so the whole four seconds remain, until
    // 7000 ms.
    EXPECT_EQ(sign_in("wrong").header("Retry-After"), "4");
    // Five at the start, one at 1000 ms and one at 3000 ms; the three refused attempts are not
    // among them.
    EXPECT_EQ(failed_events(), 7u);

    // The wait always ends, and a success clears the count.
    now->store(7000);
    EXPECT_EQ(sign_in(TEST_HOST_PASSWORD).status, 200);
    EXPECT_EQ(sign_in("wrong").status, 401);
}

// An unknown user name costs the same key derivation as a wrong password, so the time of
// the answer does not tell whether the name exists.
TEST(HostServer, UnknownNamesTakeAsLongAsWrongPasswords) {
    TestHost host;
    // Takes the faster of two tries, since other load on the machine can only add time. Two tries
    // for each name stay below the five free failures; a 429 would come back at once and spoil the
    // measurement.
    const auto fastest = [&](const std::string& username) {
        // Starts at the largest duration, so the first measurement always replaces it.
        auto best = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const HttpResponse response =
                host.post("/api/v1/auth/login", Json{{"username", username}, {"password", "wrong guess"}}.dump(), "");
            EXPECT_EQ(response.status, 401);
            best = std::min(best, std::chrono::steady_clock::now() - start);
        }
        return best;
    };
    // The check below is loose on purpose of noise: the unknown name must take more than half as
    // long as the known one. If the known name takes 100 ms, the unknown one must take over 50 ms.
    const auto known = fastest(TEST_HOST_USERNAME);
    const auto unknown = fastest("Nobody Here");
    // Without the derivation the unknown name answered in a small fraction of the time.
    EXPECT_GT(unknown * 2, known) << "known " << std::chrono::duration_cast<std::chrono::milliseconds>(known).count()
                                  << " ms, unknown "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(unknown).count() << " ms";
}

TEST(HostServer, SignOutRevokesTheSession) {
    TestHost host;
    // Sign-out needs a live session itself: both a missing token and an unknown one are refused.
    EXPECT_EQ(host.post("/api/v1/auth/logout", "", "").status, 401);
    EXPECT_EQ(host.post("/api/v1/auth/logout", "", "not-a-session").status, 401);

    const HttpResponse response = host.post("/api/v1/auth/logout", "", host.token());
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(reply_json(response)["status"], "signed out");
    const auto events = list_audit_events(host.database(), "", "login");
    // The two refused sign-outs above wrote no event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "Log out");
    EXPECT_EQ(events[0].username, TEST_HOST_USERNAME);
    // Sign-out with an empty body leaves the workstation unset, which is not the same as an empty
    // string.
    EXPECT_EQ(events[0].workstation, std::nullopt);

    // The token is dead for every later use, shown here by a second sign-out and by an ordinary
    // route.
    const HttpResponse again = host.post("/api/v1/auth/logout", "", host.token());
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(error_text(again), "Authentication required");
    EXPECT_EQ(host.get("/api/v1/dashboard").status, 401);
}

TEST(HostServer, SessionCheckAndMatchingOrder) {
    TestHost host(with_test_routes());
    struct Case {
        const char* method;
        const char* path;
        const char* authorization;  // nullptr: none; "TOKEN" stands for the test session
        int status;
        const char* error;
    };
    // The order differs by method. A GET without a session gets 401 before any route is looked up,
    // unless the route needs no session. An unknown POST path gets 404 even without one. A known
    // path under the wrong method is treated as unknown, and the query string plays no part in
    // matching.
    const std::vector<Case> cases = {
        {"GET", "/api/v1/unknown", nullptr, 401, "Authentication required"},
        {"GET", "/api/v1/unknown", "Bearer TOKEN", 404, "Not found"},
        {"GET", "/api/v1/health?x=1", nullptr, 200, ""},
        {"POST", "/api/v1/unknown", nullptr, 404, "Not found"},
        {"POST", "/api/v1/health", nullptr, 404, "Not found"},
        {"GET", "/api/v1/auth/login", nullptr, 401, "Authentication required"},
        {"GET", "/test/local", "bearer TOKEN", 401, "Authentication required"},
        {"GET", "/test/local", "Bearer  TOKEN", 401, "Authentication required"},
        {"GET", "/test/local", "Bearer ", 401, "Authentication required"},
        {"GET", "/test/local", "Bearer wrong", 401, "Authentication required"},
        {"GET", "/test/local", "Bearer TOKEN", 200, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.method) + " " + test.path + " " + (test.authorization ? test.authorization : "-"));
        HttpRequest request;
        request.method = test.method;
        request.url = host.url(test.path);
        if (test.authorization != nullptr) {
            std::string value = test.authorization;
            // Replaces the five letters of the placeholder with the real token. A value without
            // it, such as "Bearer wrong", is sent as it stands.
            if (const auto at = value.find("TOKEN"); at != std::string::npos) value.replace(at, 5, host.token());
            request.headers.emplace_back("Authorization", value);
        }
        const HttpResponse response = http_send(request);
        EXPECT_EQ(response.status, test.status);
        if (test.status != 200) {
            EXPECT_EQ(error_text(response), test.error);
        }
    }
}

// The path exists, yet the answer is 501 and not the 404 that a POST to it gets: the method is
// turned down before routes are considered.
TEST(HostServer, OtherMethodsAreRefusedByTheHttpLayer) {
    TestHost host;
    HttpRequest request;
    request.method = "DELETE";
    request.url = host.url("/api/v1/health");
    EXPECT_EQ(http_send(request).status, 501);
}

TEST(HostServer, JsonBodyFraming) {
    TestHost host(with_test_routes());
    // Exactly at the limit the body is read; one byte more and it is not read at all.
    std::string at_limit = "{\"a\": \"" + std::string(MAX_JSON_BODY_BYTES - 10, 'x') + "\"}";
    // The text around the value takes 9 bytes, 7 before it and 2 after, so with
    // MAX_JSON_BODY_BYTES - 10 letters the body is one byte short of the limit.
    ASSERT_EQ(at_limit.size(), MAX_JSON_BODY_BYTES - 1);
    // A space after the object is still valid JSON, so it fills the last byte without changing the
    // content.
    at_limit += " ";
    HttpResponse response = host.post("/test/echo", at_limit, host.token());
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(reply_json(response)["a"].get<std::string>().size(), MAX_JSON_BODY_BYTES - 10);

    // An oversized body is no error to the route: it looks just like an empty one.
    response = host.post("/test/echo", at_limit + " ", host.token());
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(reply_json(response), Json::object());

    response = host.post("/test/echo", "", host.token());
    EXPECT_EQ(reply_json(response), Json::object());

    // Bad bodies are the route's bad input: 400 with the parser's message.
    response = host.post("/test/echo", "{\"a\": ", host.token());
    EXPECT_EQ(response.status, 400);
    // The parser's reason is passed on, but without the library's own "[json.exception" prefix.
    const std::string message = error_text(response);
    EXPECT_NE(message.find("parse error"), std::string::npos) << message;
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;

    // Valid JSON, so it gets past the parser and is refused for not being an object.
    response = host.post("/test/echo", "\"text\"", host.token());
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(error_text(response), BODY_NOT_OBJECT);
}

TEST(HostServer, WorkstationHeadersAreCut) {
    TestHost host(with_test_routes());
    HttpRequest request;
    request.url = host.url("/test/workstation");
    request.headers = {{"Authorization", "Bearer " + host.token()},
                       {"X-Ravlo-Workstation", std::string(300, 'p')},
                       {"X-Ravlo-Windows-User", "jo"}};
    Json body = reply_json(http_send(request));
    // Headers are cut at 200 characters, unlike the sign-in body values, which are cut at 100.
    EXPECT_EQ(body["workstation"], std::string(200, 'p'));
    EXPECT_EQ(body["windows_user"], "jo");

    // Keeps only the first header, so Authorization has to stay first in the list above. Missing
    // workstation headers then read as empty strings.
    request.headers.resize(1);
    body = reply_json(http_send(request));
    EXPECT_EQ(body["workstation"], "");
    EXPECT_EQ(body["windows_user"], "");
}

TEST(HostServer, HostOnlyRouteRefusesAnotherComputer) {
    {
        // The inner block ends this host before the second one starts.
        TestHost host(with_test_routes());
        EXPECT_EQ(host.get("/test/host-only").status, 200);
        EXPECT_EQ(reply_json(host.get("/test/local"))["local"], true);
    }
    TestHostOptions options = with_test_routes();
    // The connection still comes over loopback; only the address the host sees is replaced, by one
    // outside the loopback range.
    options.server.peer_address = [](const std::string&) { return std::string("192.168.1.20"); };
    TestHost host(options);
    const HttpResponse refused = host.get("/test/host-only");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_text(refused), "Only on the host");
    EXPECT_EQ(host.get("/test/host-only", "").status, 401);  // the session is checked first
    // is_local_request() follows the replaced address too, and a route that is not host-only still
    // answers another computer.
    EXPECT_EQ(reply_json(host.get("/test/local"))["local"], false);
}

TEST(HostServer, UnexpectedFailureClosesWithoutReplyAndServingGoesOn) {
    TestHost host(with_test_routes());
    // The client sees the connection close with no status line, so the text of the exception
    // reaches nobody.
    EXPECT_THROW(host.get("/test/crash"), HttpTransportError);
    // Only the failed connection was lost: both an open route and one that needs the session still
    // answer.
    EXPECT_EQ(host.get("/api/v1/health").status, 200);
    EXPECT_EQ(host.get("/test/local").status, 200);
}

TEST(HostServer, RequestsRunSideBySide) {
    // Four requests that each wait until all four have arrived: only one thread per
    // connection lets them all finish.
    std::mutex mutex;
    // The handlers use these locals by reference, so they are declared before the host and outlive
    // it.
    std::condition_variable arrived;
    int waiting = 0;
    constexpr int PARALLEL = 4;
    TestHostOptions options;
    options.routes = [&](RouteTable& table) {
        table.add("GET", "/test/gather", [&](RavloRequestHandler& h) {
            std::unique_lock lock(mutex);
            ++waiting;
            arrived.notify_all();
            // Waiting gives up the mutex, which is what lets the other requests in to be counted.
            // If the host served one request at a time, the first would give up after 10 seconds
            // and answer 500, so the test fails instead of hanging.
            const bool all = arrived.wait_for(lock, 10s, [&] { return waiting >= PARALLEL; });
            return h.send(all ? 200 : 500, Json::object());
        });
    };
    TestHost host(options);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < PARALLEL; ++i) {
        threads.emplace_back([&] {
            if (host.get("/test/gather").status == 200) ++ok;
        });
    }
    // Four more threads send five short requests each, so the waiting requests must not hold up
    // other callers.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 5; ++n) {
                if (host.get("/api/v1/health", "").status == 200) ++ok;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 gathered requests and 4 times 5 health checks make 24 successes.
    EXPECT_EQ(ok.load(), PARALLEL + 20);
}

TEST(HostServer, ShutdownLetsRunningRequestsFinish) {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    TestHostOptions options;
    options.routes = [&](RouteTable& table) {
        // Holds its request open until the test sets the flag. It needs no session because
        // get_request() sends no token.
        table.add("GET", "/test/slow", [&](RavloRequestHandler& h) {
            entered = true;
            while (!release) std::this_thread::sleep_for(5ms);
            return h.send(200, Json{{"done", true}});
        }, no_session());
    };
    TestHost host(options);
    const std::string url = host.url("/test/slow");
    // The serve loop blocks, so it gets a thread of its own, which ends only after shutdown().
    std::thread serve([&] { host.server().serve_forever(); });
    HttpResponse slow;
    // An exception leaving a thread would end the whole test program. It is swallowed here, and
    // the status check further down fails instead.
    std::thread request([&] {
        try {
            slow = http_send(get_request(url));
        } catch (const std::exception&) {
        }
    });
    while (!entered) std::this_thread::sleep_for(5ms);

    std::atomic<bool> stopped{false};
    // shutdown() blocks while the request runs. Called on the test's own thread, it would never
    // return, because the line that releases the request would not be reached.
    std::thread stopper([&] {
        host.server().shutdown();
        stopped = true;
    });
    // Gives a shutdown() that does not wait the time to return and be noticed. A slow machine
    // cannot make the check below fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(stopped.load());  // waits for the running request
    release = true;
    // The joins come before any look at the reply, because the request thread writes it.
    request.join();
    stopper.join();
    serve.join();  // the serve loop has ended
    EXPECT_EQ(slow.status, 200);
    EXPECT_EQ(reply_json(slow)["done"], true);
    // After shutdown the host no longer takes connections.
    EXPECT_THROW(http_send(get_request(url)), HttpTransportError);
}

TEST(HostServer, LastOwnerLettingGoDuringARequestDoesNotStallIt) {
    // The request thread ends up destroying the server: it must not wait for itself.
    TempDir folder;
    std::atomic<bool> released{false};
    RouteTable routes;
    routes.add("GET", "/test/wait", [&](RavloRequestHandler& h) {
        while (!released) std::this_thread::sleep_for(5ms);
        return h.send(200, Json::object());
    }, no_session());
    // The server is created directly, so this test holds its owning pointer and can let it go
    // while a request runs.
    ServerOptions options;
    options.database_path = folder / "ravlo.db";
    options.routes = std::move(routes);
    // Must stay well above the 30 seconds allowed below: a request thread that waited for itself
    // would use up this whole timeout and fail that check.
    options.stop_timeout = 60s;
    LocalConfig config;
    // Port 0 lets the system pick a free port, so the address is known only from base_url(), which
    // has to be read before the server is let go.
    config.host_port = 0;
    auto server = create_server(config, std::move(options));
    const std::string url = server->base_url() + "/test/wait";
    HttpResponse reply;
    const auto started = std::chrono::steady_clock::now();
    std::thread request([&] {
        try {
            reply = http_send(get_request(url));
        } catch (const std::exception&) {
        }
    });
    // Gives the request time to reach the handler, so that it holds a reference when the test
    // drops its own.
    std::this_thread::sleep_for(50ms);
    server.reset();  // the running request now holds the last reference
    // Only now can the handler return, so the server is destroyed at the end of that request.
    released = true;
    request.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // With the last owner gone, nothing listens at the address any more.
    EXPECT_THROW(http_send(get_request(url)), HttpTransportError);
}

TEST(HostServer, ProgressRecordsStartIdle) {
    TestHost host;
    // copy() takes a snapshot, so the comparison works on a value that the host cannot change
    // meanwhile.
    const ProcessorProgress processor = host.server().processor_state.copy();
    EXPECT_EQ(processor, ProcessorProgress{});
    Json json = processor;
    // The exact text is compared, which fixes the names and order of the fields as well as their
    // idle values.
    EXPECT_EQ(json.dump(),
              R"({"running":false,"status":"idle","current":0,"total":0,"events":[],"error":"",)"
              R"("summary":{},"started_at":"","completed_at":""})");
    // This record has no status, summary or times, so it is not interchangeable with the one
    // above.
    Json shadow = host.server().shadow_state.copy();
    EXPECT_EQ(shadow.dump(), R"({"running":false,"current":0,"total":0,"events":[],"error":""})");
    // The job locks are taken without waiting and can be released by another thread.
    auto held = try_hold(host.server().processor_lock);
    ASSERT_TRUE(held);
    // A second attempt comes back empty at once instead of blocking until the holder is done.
    EXPECT_FALSE(try_hold(host.server().processor_lock));
    // Passes on the duty to release: whoever receives the pointer must call release() on it.
    InProcessLock* handed = held->hand_over();
    // The release comes from a thread that never took the lock, which a std::mutex would not
    // allow.
    std::thread([handed] { handed->release(); }).join();
    EXPECT_TRUE(try_hold(host.server().processor_lock));
}

}  // namespace
}  // namespace ravlo::test
