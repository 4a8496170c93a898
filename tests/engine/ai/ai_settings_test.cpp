#include "engine/ai/ai_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ai_test_support.h"
#include "engine/ai/credentials.h"
#include "support/platform/credential_vault.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kind and text of the error a call raises.
std::pair<std::string, std::string> failure_of(const std::function<void()>& call) {
    try {
        call();
        return {"", ""};
    } catch (const InputError& error) {
        return {"input", error.what()};
    } catch (const RuntimeFailure& error) {
        return {"runtime", error.what()};
    }
}

TEST(ValidateAiSettings, TrimsLowersAndChecks) {
    EXPECT_EQ(validate_ai_settings("  OpenAI ", "  gpt-6-sol\t"), (std::pair<std::string, std::string>{"openai", "gpt-6-sol"}));
    EXPECT_EQ(validate_ai_settings("anthropic", "claude-opus-4-5"),
              (std::pair<std::string, std::string>{"anthropic", "claude-opus-4-5"}));
    EXPECT_EQ(validate_ai_settings("openai", std::string(100, 'm')).second, std::string(100, 'm'));
    // Code points are counted, not bytes.
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "é";
    EXPECT_EQ(validate_ai_settings("openai", wide).second, wide);
    const std::pair<std::string, std::string> unsupported{"input", "Unsupported AI provider"};
    const std::pair<std::string, std::string> bad_model{"input", "Enter a valid AI model name"};
    EXPECT_EQ(failure_of([] { validate_ai_settings("", "gpt-6-sol"); }), unsupported);
    EXPECT_EQ(failure_of([] { validate_ai_settings("google", "gemini"); }), unsupported);
    EXPECT_EQ(failure_of([] { validate_ai_settings("openai", std::string(101, 'm')); }), bad_model);
    EXPECT_EQ(failure_of([] { validate_ai_settings("openai", "   "); }), bad_model);
    EXPECT_EQ(failure_of([] { validate_ai_settings("openai", ""); }), bad_model);
}

class AiFactoryTest : public AiProviderTest {};

TEST_F(AiFactoryTest, ClientsByProviderKey) {
    const fs::path root = temp.path();
    auto anthropic = extraction_provider("anthropic", "claude-opus-4-5", root);
    EXPECT_NE(dynamic_cast<AnthropicExtractionProvider*>(anthropic.get()), nullptr);
    EXPECT_EQ(dynamic_cast<OpenAIExtractionProvider*>(anthropic.get()), nullptr);
    EXPECT_EQ(anthropic->name(), "Anthropic");
    auto openai = extraction_provider("openai", "gpt-6-sol", root);
    EXPECT_NE(dynamic_cast<OpenAIExtractionProvider*>(openai.get()), nullptr);
    EXPECT_EQ(openai->name(), "OpenAI");
    EXPECT_EQ(openai->model(), "gpt-6-sol");

    auto bundle_a = bundle_provider("anthropic", "claude-opus-4-5", root);
    EXPECT_EQ(dynamic_cast<OpenAIShadowProvider*>(bundle_a.get()), nullptr);
    EXPECT_EQ(bundle_a->name(), "Anthropic");
    auto bundle_o = bundle_provider("openai", "gpt-6-astra", root);
    EXPECT_NE(dynamic_cast<OpenAIShadowProvider*>(bundle_o.get()), nullptr);
    EXPECT_EQ(bundle_o->model(), "gpt-6-astra");

    for (const char* key : {"google", "", "OpenAI"}) {
        EXPECT_THROW(extraction_provider(key, "m", root), ProviderUnavailable) << key;
        EXPECT_THROW(bundle_provider(key, "m", root), ProviderUnavailable) << key;
        EXPECT_EQ(failure_of([&] { bundle_provider(key, "m", root); }).second, "Unsupported AI provider");
    }
    env.set("OPENAI_API_KEY", std::nullopt);
    EXPECT_EQ(failure_of([&] { bundle_provider("openai", "m", root); }).second,
              "OpenAI API access is not configured on the Ravlo Host.");
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- Connection test --------------------------------------------------------------------------

class ConnectionTest : public AiProviderTest {};

TEST_F(ConnectionTest, AnthropicListsModels) {
    server.push_anthropic_models({"claude-haiku-9", "claude-opus-4-5"});
    const Json result = test_ai_connection(" Anthropic ", " claude-opus-4-5 ");
    Json expected = Json::object();
    expected["connected"] = true;
    expected["provider"] = "Anthropic";
    expected["model"] = "claude-opus-4-5";
    expected["model_available"] = true;
    expected["available_model_count"] = 2;
    expected["credential_source"] = "Windows environment";
    expected["message"] = "Connection successful; selected model is available";
    EXPECT_EQ(result.dump(), expected.dump());

    ASSERT_EQ(server.request_count(), 1u);
    const FakeAiRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/models");
    EXPECT_EQ(request.query, "limit=100");
    EXPECT_TRUE(request.header("x-api-key") == ScopedAiEnvironment::ANTHROPIC_TEST_KEY);
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("accept"), "application/json");

    server.push_anthropic_models({"claude-haiku-9"});
    const Json missing = test_ai_connection("anthropic", "claude-opus-4-5");
    EXPECT_EQ(missing["model_available"], false);
    EXPECT_EQ(missing["available_model_count"], 1);
    EXPECT_EQ(missing["message"], "Connection successful; selected model was not listed by the provider");
}

TEST_F(ConnectionTest, AnthropicFailuresAreInputErrors) {
    struct Case {
        std::function<void()> script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { server.push_anthropic_error(401, "invalid x-api-key"); }, "invalid x-api-key"},
        {[&] {
             server.push_anthropic_error(403, std::string("Key ") + ScopedAiEnvironment::ANTHROPIC_TEST_KEY + " is disabled");
         },
         "Provider returned 403"},
        {[&] { server.push_anthropic_error(429, "Number of requests has exceeded your rate limit"); },
         "Number of requests has exceeded your rate limit"},
        {[&] { server.push_status(429, ""); }, "Provider returned 429"},
        {[&] { server.push_status(500, "<html></html>", "text/html"); }, "Provider returned 500"},
        {[&] { server.push_drop(); }, "AI provider is unavailable: the connection failed"},
        {[&] { server.push_delay(5s); }, "AI provider is unavailable: no answer in time"},
        {[&] { server.push_status(200, "{not json"); }, "The provider reply is not valid JSON"},
    };
    set_ai_call_limits({std::nullopt, 400ms});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        cases[i].script();
        EXPECT_EQ(failure_of([] { test_ai_connection("anthropic", "claude-opus-4-5"); }),
                  (std::pair<std::string, std::string>{"input", cases[i].message}));
    }
}

TEST_F(ConnectionTest, OpenAIReadsTheModel) {
    server.push_openai_model("org/gpt 6+sol");
    const Json result = test_ai_connection("openai", "org/gpt 6+sol");
    Json expected = Json::object();
    expected["connected"] = true;
    expected["provider"] = "OpenAI";
    expected["model"] = "org/gpt 6+sol";
    expected["model_available"] = true;
    expected["credential_source"] = "Windows environment";
    expected["message"] =
        "Connection successful; selected model is available. Run a saved-PDF test to verify processing and billing.";
    EXPECT_EQ(result.dump(), expected.dump());
    ASSERT_EQ(server.request_count(), 1u);
    const FakeAiRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/v1/models/org%2Fgpt%206%2Bsol");
    EXPECT_TRUE(request.header("authorization") == std::string("Bearer ") + ScopedAiEnvironment::OPENAI_TEST_KEY);

    server.push_openai_model("gpt-6-sol-2026");
    const Json other = test_ai_connection("openai", "gpt-6-sol");
    EXPECT_EQ(other["model_available"], false);
    EXPECT_FALSE(other.contains("available_model_count"));
    EXPECT_EQ(other["message"], "Connection successful; selected model was not returned by OpenAI.");
}

TEST_F(ConnectionTest, OpenAIFailuresBecomeInputErrors) {
    struct Case {
        std::function<void()> script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { server.push_openai_error(404, "model_not_found"); },
         "The selected OpenAI model is unavailable to this project. Check the model name and access."},
        {[&] { server.push_openai_error(429, "insufficient_quota"); },
         "OpenAI billing or spending limit reached. Check API credits and project limits."},
        {[&] { server.push_openai_error(429, "rate_limit_exceeded"); },
         "OpenAI rate limit reached; try again shortly."},
        {[&] { server.push_openai_error(401, "invalid_api_key"); },
         "OpenAI rejected the API key. Check the saved OpenAI credential."},
        {[&] { server.push_drop(); }, "OpenAI is unavailable (the connection failed). Check the Host internet connection."},
        {[&] { server.push_status(200, "not json"); }, "OpenAI returned an invalid response."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        cases[i].script();
        EXPECT_EQ(failure_of([] { test_ai_connection("openai", "gpt-6-sol"); }),
                  (std::pair<std::string, std::string>{"input", cases[i].message}));
    }
}

TEST_F(ConnectionTest, SettingsAndKeyAreCheckedBeforeAnyRequest) {
    EXPECT_EQ(failure_of([] { test_ai_connection("foo", "m"); }),
              (std::pair<std::string, std::string>{"input", "Unsupported AI provider"}));
    EXPECT_EQ(failure_of([] { test_ai_connection("openai", " "); }),
              (std::pair<std::string, std::string>{"input", "Enter a valid AI model name"}));
    env.set("ANTHROPIC_API_KEY", std::nullopt);
    env.set("OPENAI_API_KEY", std::string("  "));
    for (const char* provider : {"anthropic", "openai"}) {
        EXPECT_EQ(failure_of([&] { test_ai_connection(provider, "m"); }),
                  (std::pair<std::string, std::string>{"input",
                                                       "AI provider access is not configured on this Ravlo Host"}));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ConnectionTest, StoredCredentialComesFirstAndIsReported) {
    struct VaultScope {
        VaultScope() { set_credential_vault(make_memory_vault()); }
        ~VaultScope() { set_credential_vault(nullptr); }
    } vault;
    store_api_key("openai", "  sk-from-vault-42  ");
    store_api_key("anthropic", "sk-ant-from-vault-42");
    server.push_openai_model("gpt-6-sol");
    server.push_anthropic_models({"claude-opus-4-5"});
    const Json openai = test_ai_connection("openai", "gpt-6-sol");
    const Json anthropic = test_ai_connection("anthropic", "claude-opus-4-5");
    const Json status = provider_status(Json{{"ai_provider", "openai"}});

    EXPECT_EQ(openai["credential_source"], "Windows Credential Manager");
    EXPECT_EQ(anthropic["credential_source"], "Windows Credential Manager");
    EXPECT_EQ(status["credential_source"], "Windows Credential Manager");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].header("authorization") == "Bearer sk-from-vault-42");
    EXPECT_TRUE(requests[1].header("x-api-key") == "sk-ant-from-vault-42");
    for (const Json& result : {openai, anthropic, status}) {
        EXPECT_EQ(result.dump().find("from-vault"), std::string::npos);
    }
}

}  // namespace
}  // namespace ravlo::test
