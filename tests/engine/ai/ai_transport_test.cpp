// What a failed call to a provider says about why it failed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/ai/ai_providers.h"
#include "engine/ai/ai_settings.h"
#include "fixtures/fake_ai_server.h"
#include "support/http_client.h"

namespace ravlo {
namespace {

using test::FakeAiServer;
using test::ScopedAiEnvironment;
using Kind = HttpTransportError::Kind;

TEST(AiTransport, EveryTransportFailureSaysWhich) {
    const struct {
        Kind kind;
        const char* message;
        const char* reason;
    } cases[] = {
        {Kind::Connect, "HTTP request failed: Couldn't connect to server", "connection refused"},
        {Kind::NameNotFound, "HTTP request failed: Could not resolve host: x", "name not found"},
        {Kind::Timeout, "The server did not answer in time", "no answer in time"},
        {Kind::Tls, "HTTP request failed: SSL certificate problem", "secure connection failed"},
        {Kind::TooLarge, "The response is larger than 16777216 bytes", "the reply is larger than 16 MB"},
        {Kind::Refused, "Plain http is only allowed to this computer (loopback)",
         "plain HTTP to a non-loopback address refused"},
        {Kind::Refused, "Only http and https addresses are supported", "Only http and https addresses are supported"},
        {Kind::Other, "HTTP request failed: Empty reply from server", "the connection failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(ai_transport_reason(HttpTransportError(c.kind, c.message)), c.reason) << c.message;
    EXPECT_EQ(ai_transport_reason(RuntimeFailure("other")), "the request could not be sent");
}

std::string connection_failure() {
    try {
        test_ai_connection("anthropic", "claude-opus-4-5");
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(AiTransport, RefusedConnectionsAndPlainHttpElsewhereAreNamed) {
    FakeAiServer server;
    ScopedAiEnvironment environment(server);
    // A loopback port that nothing listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    environment.set("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    EXPECT_EQ(connection_failure(), "AI provider is unavailable: connection refused");
    // Refused before anything is sent.
    environment.set("ANTHROPIC_BASE_URL", std::string("http://archive-gateway.example.invalid"));
    EXPECT_EQ(connection_failure(), "AI provider is unavailable: plain HTTP to a non-loopback address refused");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace ravlo
