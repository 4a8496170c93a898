#include "engine/ai/ai_providers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "engine/archive/manual_set_marker.h"
#include "ai_test_support.h"
#include "fixtures/checks.h"
#include "support/files.h"
#include "support/pdf.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Vocabulary, provider state and estimates --------------------------------------

TEST(ProviderVocabulary, ProvidersAndDefaultModelsInOrder) {
    ASSERT_EQ(SUPPORTED_PROVIDERS.size(), 2u);
    EXPECT_EQ(SUPPORTED_PROVIDERS[0], (std::pair<std::string, std::string>{"anthropic", "Anthropic"}));
    EXPECT_EQ(SUPPORTED_PROVIDERS[1], (std::pair<std::string, std::string>{"openai", "OpenAI"}));
    ASSERT_EQ(DEFAULT_MODELS.size(), 2u);
    EXPECT_EQ(DEFAULT_MODELS[0].second, std::vector<std::string>{"claude-opus-4-5"});
    EXPECT_EQ(DEFAULT_MODELS[1].second, (std::vector<std::string>{"gpt-6-astra", "gpt-6-sol"}));
    EXPECT_STREQ(PRICE_TABLE_VERSION, "ravlo-estimate-2026-08-17");
    EXPECT_EQ(MAX_SHADOW_PAGES, 100);
    EXPECT_EQ(MAX_SHADOW_REQUEST_BYTES, 31457280u);
}

class ProviderStatusTest : public ::testing::Test {
protected:
    FakeAiServer server;
    ScopedAiEnvironment env{server, false};
    void SetUp() override { env.set("RAVLO_ANTHROPIC_MODEL", std::nullopt); }
};

TEST_F(ProviderStatusTest, TableOfSettingsAndKeys) {
    struct Case {
        Json settings;
        std::optional<std::string> anthropic_key;
        std::optional<std::string> openai_key;
        std::optional<std::string> model_variable;
        std::string provider, provider_key, model;
        bool configured;
        std::string source;
    };
    const std::vector<Case> cases = {
        {Json::object(), std::nullopt, std::nullopt, std::nullopt, "Anthropic", "anthropic", "claude-opus-4-5",
         false, "Not configured"},
        {Json::object(), "  sk-a  ", std::nullopt, std::nullopt, "Anthropic", "anthropic", "claude-opus-4-5", true,
         "Windows environment"},
        {Json::object(), "   ", std::nullopt, std::nullopt, "Anthropic", "anthropic", "claude-opus-4-5", false,
         "Not configured"},
        {Json::object(), std::nullopt, std::nullopt, "claude-test-1", "Anthropic", "anthropic", "claude-test-1",
         false, "Not configured"},
        // An empty model variable counts as unset.
        {Json::object(), std::nullopt, std::nullopt, "", "Anthropic", "anthropic", "claude-opus-4-5", false,
         "Not configured"},
        {Json{{"ai_provider", "anthropic"}, {"ai_model", "claude-x"}}, "k", std::nullopt, "claude-test-1",
         "Anthropic", "anthropic", "claude-x", true, "Windows environment"},
        {Json{{"ai_provider", "openai"}}, "k", std::nullopt, std::nullopt, "OpenAI", "openai", "gpt-6-astra", false,
         "Not configured"},
        {Json{{"ai_provider", "openai"}, {"ai_model", ""}}, std::nullopt, "k", "claude-test-1", "OpenAI", "openai",
         "gpt-6-astra", true, "Windows environment"},
        {Json{{"ai_provider", "foo"}}, "k", "k", std::nullopt, "Foo", "foo", "", false, "Not configured"},
        {Json{{"ai_provider", "my cLOUD_ai2x"}}, "k", "k", std::nullopt, "My Cloud_Ai2X", "my cLOUD_ai2x", "", false,
         "Not configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump() + " " + c.provider_key);
        env.set("ANTHROPIC_API_KEY", c.anthropic_key);
        env.set("OPENAI_API_KEY", c.openai_key);
        env.set("RAVLO_ANTHROPIC_MODEL", c.model_variable);
        const Json state = provider_status(c.settings);
        Json expected = Json::object();
        expected["provider"] = c.provider;
        expected["provider_key"] = c.provider_key;
        expected["model"] = c.model;
        expected["configured"] = c.configured;
        expected["credential_source"] = c.source;
        expected["price_table_version"] = "ravlo-estimate-2026-08-17";
        expected["cost_label"] = "Estimated only - provider billing is authoritative";
        EXPECT_EQ(state.dump(), expected.dump());
    }
}

TEST_F(ProviderStatusTest, NeverReturnsTheKeyAndAcceptsATextMap) {
    env.set("ANTHROPIC_API_KEY", std::string("sk-secret-value"));
    const Json state = provider_status(std::map<std::string, std::string>{{"ai_model", "claude-y"}});
    EXPECT_EQ(state.dump().find("sk-secret-value"), std::string::npos);
    EXPECT_EQ(state["model"], "claude-y");
    EXPECT_EQ(state["configured"], true);
    EXPECT_EQ(provider_status()["provider"], "Anthropic");
}

TEST(CostEstimates, TestCostRangesInExactPence) {
    struct Case {
        std::int64_t examples;
        std::string model;
        Json minimum, maximum;
        std::string label;
    };
    const std::vector<Case> cases = {
        {3, "claude-opus-4-5", "0.03", "0.09", "Estimated range; provider billing is authoritative"},
        {0, "claude-opus-4-5", "0.00", "0.00", "Estimated range; provider billing is authoritative"},
        {100, "claude-opus-4-5", "1.00", "3.00", "Estimated range; provider billing is authoritative"},
        {7, "claude-opus-4-5", "0.07", "0.21", "Estimated range; provider billing is authoritative"},
        {3, "gpt-6-sol", nullptr, nullptr, "Estimate unavailable"},
        {3, "", nullptr, nullptr, "Estimate unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " " + std::to_string(c.examples));
        const Json estimate = estimated_test_cost(c.examples, c.model);
        EXPECT_EQ(estimate.dump(),
                  (Json{{"minimum_gbp", c.minimum}, {"maximum_gbp", c.maximum}, {"label", c.label}}).dump());
    }
}

TEST(CostEstimates, UsageCostHasSixExactPlaces) {
    EXPECT_EQ(estimated_usage_cost("claude-opus-4-5", 1234, 567), "0.016276");
    EXPECT_EQ(estimated_usage_cost("claude-opus-4-5", 0, 0), "0.000000");
    EXPECT_EQ(estimated_usage_cost("claude-opus-4-5", 1, 0), "0.000004");
    EXPECT_EQ(estimated_usage_cost("claude-opus-4-5", 0, 1), "0.000020");
    EXPECT_EQ(estimated_usage_cost("claude-opus-4-5", 1000000, 1000000), "24.000000");
    // Large counts stay exact (a double would lose the last places here).
    EXPECT_EQ(estimated_usage_cost("claude-opus-4-5", 123456789012345, 98765432109876), "2469135798.246900");
    EXPECT_EQ(estimated_usage_cost("gpt-6-astra", 1234, 567), std::nullopt);
    EXPECT_EQ(estimated_usage_cost("claude-opus-4-5-20990101", 1, 1), std::nullopt);
}

// ---- Prompts (golden texts) ----------------------------------------------------------

TEST(Prompts, ExtractionPromptWithZonesAndWithout) {
    const ProcessingProfileDraft draft = sample_ai_draft();
    const std::string expected_ex1 =
        "Extract the configured fields from this scanned document. Preferred areas are hints only: inspect "
        "surrounding context and the full supplied pages whenever necessary. Never invent a value.\n"
        "- customer_name: Customer Name; type=text; required=True; guidance=Find the invoiced customer.; "
        "preferred areas=page 3, left 12.5%, top 40.0%, width 33.4%, height 0.1%, page 1, left 0.2%, top 0.3%, "
        "width 100.0%, height 2.7%\n"
        "- job_number: Job Number; type=identifier; required=False; guidance=none; preferred areas=no preferred "
        "zone\n"
        "Respond only with one JSON object using these keys: customer_name, job_number. Each value must be an "
        "object: {\"raw\": string or null, \"cleaned\": string or null, \"confidence\": number from 0 to 1, "
        "\"source_page\": page number or null}.";
    EXPECT_EQ(AnthropicExtractionProvider::prompt(draft, draft.examples[0]), expected_ex1);

    const std::string expected_ex2 =
        "Extract the configured fields from this scanned document. Preferred areas are hints only: inspect "
        "surrounding context and the full supplied pages whenever necessary. Never invent a value.\n"
        "- customer_name: Customer Name; type=text; required=True; guidance=Find the invoiced customer.; "
        "preferred areas=no preferred zone\n"
        "- job_number: Job Number; type=identifier; required=False; guidance=none; preferred areas=page 2, left "
        "10.0%, top 10.0%, width 10.0%, height 10.0%\n"
        "Respond only with one JSON object using these keys: customer_name, job_number. Each value must be an "
        "object: {\"raw\": string or null, \"cleaned\": string or null, \"confidence\": number from 0 to 1, "
        "\"source_page\": page number or null}.";
    EXPECT_EQ(AnthropicExtractionProvider::prompt(draft, draft.examples[1]), expected_ex2);
}

const char* const BUNDLE_PROMPT_HEAD =
    "This is one complete scanned Bundle which may contain one or more Sets. A Set normally begins with the "
    "configured start document and ends with the configured end document. Keep every page and never invent "
    "values. Start type: invoice. End type: job_card.\n"
    "Configured document roles:\n"
    "- Invoice (invoice): starts_set; required=True; may_repeat=False\n"
    "- Job Card (job_card): ends_set; required=True; may_repeat=False\n"
    "- Delivery Note (note): inside_set; required=False; may_repeat=True\n";

const char* const BUNDLE_PROMPT_FIELDS =
    "Extract these fields for every Set:\n"
    "- customer_name: Customer Name; required=True; guidance=Find the invoiced customer.\n"
    "- job_number: Job Number; required=False; guidance=none\n";

TEST(Prompts, BundlePromptForOpenBundle) {
    const std::string expected =
        std::string(BUNDLE_PROMPT_HEAD) +
        "Identify every Set using continuous page ranges. Every Bundle page must appear exactly once, in page "
        "order, with no gaps or overlaps. Apply every configured document role below. Each Set must be led by its "
        "starts_set document when that document type appears in the Bundle. inside_set and keep_with_set "
        "documents are supporting pages and must never become standalone Sets. Attach supporting pages to the "
        "nearest compatible invoice-led Set, including supporting pages that appear after an ends_set document "
        "but before the next starts_set document. An ends_set document is boundary evidence; it is not "
        "permission to separate later supporting pages from their invoice. Do not return a Set containing only "
        "supporting documents. " +
        BUNDLE_PROMPT_FIELDS +
        "Respond only as JSON: {\"sets\":[{\"start_page\":1,\"end_page\":2,\"fields\":{\"field_key\":{\"raw\":null,"
        "\"cleaned\":null,\"confidence\":0.0,\"source_page\":null}}}]}. Use every configured field key.";
    EXPECT_EQ(AnthropicShadowProvider::prompt(sample_ai_draft(), false, 7), expected);
}

TEST(Prompts, BundlePromptForConfirmedSingleSet) {
    const std::string expected =
        std::string(BUNDLE_PROMPT_HEAD) +
        "A Ravlo user has manually confirmed that this entire PDF is exactly one Set. Return exactly one Set with "
        "start_page 1 and end_page 7. Do not split it. " +
        BUNDLE_PROMPT_FIELDS +
        "Respond only as JSON: {\"sets\":[{\"start_page\":1,\"end_page\":7,\"fields\":{\"field_key\":{\"raw\":null,"
        "\"cleaned\":null,\"confidence\":0.0,\"source_page\":null}}}]}. Use every configured field key.";
    EXPECT_EQ(AnthropicShadowProvider::prompt(sample_ai_draft(), true, 7), expected);
}

TEST(Prompts, BundleRolesSortedBySortOrderKeepingDraftOrderOnTies) {
    // Enough types for an unstable sort to reorder equal sort orders.
    ProcessingProfileDraft draft = sample_ai_draft();
    draft.document_types.clear();
    std::string expected_roles;
    for (int order : {1, 0}) {
        for (int i = 0; i < 40; ++i) {
            if (i % 2 != order) continue;
            expected_roles += fmt::format("- T{} (t{}): inside_set; required=False; may_repeat=False\n", i, i);
        }
    }
    for (int i = 0; i < 40; ++i) {
        draft.document_types.push_back(DocumentTypeRule{fmt::format("t{}", i), fmt::format("T{}", i), false, false,
                                                        "inside_set", i % 2 == 1 ? 5 : 9, {}});
    }
    const std::string text = AnthropicShadowProvider::prompt(draft, false, 2);
    const std::string head = "Configured document roles:\n";
    const auto start = text.find(head);
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.substr(start + head.size(), expected_roles.size()), expected_roles);
}

TEST(Prompts, PagesToSendAreZonePagesFirstAndLast) {
    ProcessingProfileDraft draft = sample_ai_draft();
    EXPECT_EQ(AnthropicExtractionProvider::pages_to_send(draft, draft.examples[0]), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(AnthropicExtractionProvider::pages_to_send(draft, draft.examples[1]), (std::vector<int>{1, 2}));
    draft.zones.clear();
    EXPECT_EQ(AnthropicExtractionProvider::pages_to_send(draft, draft.examples[0]), (std::vector<int>{1, 5}));
    draft.examples[0].page_count = 1;
    EXPECT_EQ(AnthropicExtractionProvider::pages_to_send(draft, draft.examples[0]), (std::vector<int>{1}));
}

// ---- Transport settings ---------------------------------------------------------------

TEST(ProviderAddresses, PublicDefaultsLoopbackOnlyForPlainHttp) {
    FakeAiServer server;
    ScopedAiEnvironment env(server);
    EXPECT_EQ(anthropic_base_url(), server.base_url());
    env.set("OPENAI_BASE_URL", server.base_url() + "/v1/");
    EXPECT_EQ(openai_base_url(), server.base_url());
    env.set("ANTHROPIC_BASE_URL", std::nullopt);
    env.set("OPENAI_BASE_URL", std::string(""));
    EXPECT_EQ(anthropic_base_url(), "https://api.anthropic.com");
    EXPECT_EQ(openai_base_url(), "https://api.openai.com");
    // Nothing is sent by these calls: the address is only checked.
    env.set("ANTHROPIC_BASE_URL", std::string(" https://gateway.example.invalid/anthropic/ "));
    EXPECT_EQ(anthropic_base_url(), "https://gateway.example.invalid/anthropic");
    env.set("OPENAI_BASE_URL", std::string("http://localhost:8123/v1"));
    EXPECT_EQ(openai_base_url(), "http://localhost:8123");
    for (const char* refused : {"http://example.invalid:8080", "http://127.0.0.1.example.invalid/",
                                "http://127.0.0.1@example.invalid/", "api.anthropic.com"}) {
        SCOPED_TRACE(refused);
        env.set("ANTHROPIC_BASE_URL", std::string(refused));
        EXPECT_THROW(anthropic_base_url(), RuntimeFailure);
    }
    env.set("OPENAI_BASE_URL", std::string("ftp://127.0.0.1/"));
    EXPECT_THROW(openai_base_url(), RuntimeFailure);
}

// ---- Anthropic extraction client ---------------------------------------------------------

class AnthropicExtractionTest : public AiProviderTest {
protected:
    void SetUp() override {
        samples = temp / "profile_samples";
        example_path = make_pdf("profile_samples/ex1.pdf", 5);
        draft = sample_ai_draft(example_path);
    }
    AnthropicExtractionProvider provider() { return AnthropicExtractionProvider("claude-opus-4-5", samples); }

    fs::path samples;
    fs::path example_path;
    ProcessingProfileDraft draft;
};

TEST_F(AnthropicExtractionTest, SendsZonePagesAsPngThenThePrompt) {
    server.push_anthropic_text(
        R"(  {"customer_name": {"raw": "ACME Ltd", "cleaned": "ACME", "confidence": 0.9, "source_page": 1},)"
        R"( "job_number": null}  )",
        1234, 567);
    auto client = provider();
    EXPECT_EQ(client.name(), "Anthropic");
    EXPECT_EQ(client.model(), "claude-opus-4-5");
    // The key is read when the client is built; a later change waits for the next client.
    env.set("ANTHROPIC_API_KEY", std::string("sk-ant-changed-later"));
    const ProviderResult result = client.extract(draft, draft.examples[0]);

    ASSERT_EQ(server.request_count(), 1u);
    const FakeAiRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_TRUE(request.header("x-api-key") == ScopedAiEnvironment::ANTHROPIC_TEST_KEY);
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), "");

    const Json body = request.json();
    const std::vector<std::string> members = keys_of(body);
    EXPECT_EQ(members, (std::vector<std::string>{"model", "max_tokens", "messages"}));
    EXPECT_EQ(body["model"], "claude-opus-4-5");
    EXPECT_EQ(body["max_tokens"], 1000);
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    const Json& content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 7u);
    const std::vector<int> pages = {1, 3, 5};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(content[2 * i].dump(), (Json{{"type", "text"}, {"text", "Page " + std::to_string(pages[i])}}).dump());
        const Json& image = content[2 * i + 1];
        EXPECT_EQ(image["type"], "image");
        EXPECT_EQ(image["source"]["type"], "base64");
        EXPECT_EQ(image["source"]["media_type"], "image/png");
        const std::string bytes = base64_decode(image["source"]["data"].get<std::string>());
        EXPECT_TRUE(is_png(bytes));
        EXPECT_EQ(bytes, pdf_render_png(example_path, pages[i], 1.5));
    }
    EXPECT_EQ(content[6]["type"], "text");
    EXPECT_EQ(content[6]["text"], AnthropicExtractionProvider::prompt(draft, draft.examples[0]));

    EXPECT_EQ(result.fields.dump(),
              R"({"customer_name":{"raw":"ACME Ltd","cleaned":"ACME","confidence":0.9,"source_page":1},)"
              R"("job_number":{}})");
    EXPECT_EQ(result.input_units, 1234);
    EXPECT_EQ(result.output_units, 567);
    EXPECT_EQ(result.raw_response,
              R"({"customer_name": {"raw": "ACME Ltd", "cleaned": "ACME", "confidence": 0.9, "source_page": 1},)"
              R"( "job_number": null})");
}

TEST_F(AnthropicExtractionTest, ReplyTextsAndFences) {
    struct Case {
        const char* name;
        Json content;
        std::optional<Json> usage;
        bool ok;
        std::string fields;
        std::string raw;
        std::int64_t input = 0, output = 0;
    };
    auto text = [](const std::string& t) { return Json{{"type", "text"}, {"text", t}}; };
    const std::vector<Case> cases = {
        {"fenced with json tag", Json::array({text("```json\n{\"a\": {\"raw\": \"x\"}}\n```")}), Json{{"input_tokens", 5}},
         true, R"({"a":{"raw":"x"}})", "```json\n{\"a\": {\"raw\": \"x\"}}\n```", 5, 0},
        {"fenced without tag", Json::array({text("```\n{\"a\": {}}\n```\nthanks")}), std::nullopt, true,
         R"({"a":{}})", "```\n{\"a\": {}}\n```\nthanks"},
        {"fence never closed", Json::array({text("```json {\"a\": {}}")}), std::nullopt, true, R"({"a":{}})",
         "```json {\"a\": {}}"},
        {"text parts joined, others skipped",
         Json::array({text("{\"a\":"), Json{{"type", "thinking"}, {"thinking", "zzz"}}, text(" {}}")}),
         Json{{"input_tokens", 3}, {"output_tokens", 4}}, true, R"({"a":{}})", "{\"a\": {}}", 3, 4},
        {"text before the fence", Json::array({text("Here it is:\n```json\n{\"a\": {}}\n```")}), std::nullopt, false,
         "", ""},
        {"not JSON", Json::array({text("I cannot read this page.")}), std::nullopt, false, "", ""},
        {"array answer", Json::array({text("[1, 2]")}), std::nullopt, false, "", ""},
        {"field value not an object", Json::array({text("{\"a\": \"x\"}")}), std::nullopt, false, "", ""},
        {"no content", Json::array(), std::nullopt, false, "", ""},
    };
    auto client = provider();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.push_anthropic_content(c.content, c.usage);
        if (c.ok) {
            const ProviderResult result = client.extract(draft, draft.examples[0]);
            EXPECT_EQ(result.fields.dump(), c.fields);
            EXPECT_EQ(result.raw_response, c.raw);
            EXPECT_EQ(result.input_units, c.input);
            EXPECT_EQ(result.output_units, c.output);
        } else {
            EXPECT_THROW(client.extract(draft, draft.examples[0]), InputError);
        }
    }
    // A reply body that is not UTF-8 JSON, or not an object, is refused the same way.
    for (const std::string body : {"<html>busy</html>", "[1]", "{\"content\": \"\xff\xfe\"}"}) {
        SCOPED_TRACE(body);
        server.push_status(200, body);
        EXPECT_THROW(client.extract(draft, draft.examples[0]), InputError);
    }
}

TEST_F(AnthropicExtractionTest, HttpAndTransportFailures) {
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string message;
        bool rate_limited = false;
    };
    const std::vector<Case> cases = {
        {"429", [&] { server.push_anthropic_error(429, "Too many requests"); }, "Provider rate limit reached", true},
        {"500 with message", [&] { server.push_anthropic_error(500, "Overloaded right now"); }, "Overloaded right now"},
        {"401 with message", [&] { server.push_anthropic_error(401, "invalid x-api-key"); }, "invalid x-api-key"},
        {"message repeating the key",
         [&] {
             server.push_anthropic_error(401, std::string("Key ") + ScopedAiEnvironment::ANTHROPIC_TEST_KEY + " is unknown");
         },
         "Provider returned 401"},
        {"500 not JSON", [&] { server.push_status(500, "<html>oops</html>", "text/html"); }, "Provider returned 500"},
        {"503 without message", [&] { server.push_status(503, R"({"error":{"type":"x"}})"); },
         "Provider returned 503"},
        {"302 is not followed", [&] { server.push_status(302, ""); }, "Provider returned 302"},
        {"dropped connection", [&] { server.push_drop(); }, "AI provider is unavailable: the connection failed"},
        {"no answer in time", [&] { server.push_delay(5s); }, "AI provider is unavailable: no answer in time"},
        {"reply over the cap", [&] { server.push_status(200, std::string(MAX_AI_REPLY_BYTES + 1, ' ')); },
         "AI provider is unavailable: the reply is larger than 16 MB"},
    };
    set_ai_call_limits({std::nullopt, 400ms});
    auto client = provider();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        try {
            client.extract(draft, draft.examples[0]);
            ADD_FAILURE() << "no error";
        } catch (const RateLimited& error) {
            EXPECT_TRUE(c.rate_limited);
            EXPECT_EQ(std::string(error.what()), c.message);
        } catch (const RuntimeFailure& error) {
            EXPECT_FALSE(c.rate_limited);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST_F(AnthropicExtractionTest, ExampleOutsideTheSampleRootIsRefusedUnsent) {
    const fs::path outside = make_pdf("elsewhere/ex1.pdf", 5);
    fs::create_symlink(outside, samples / "linked.pdf");
    const fs::path sibling = make_pdf("profile_samples-old/ex1.pdf", 5);
    auto client = provider();
    for (const fs::path& path : {outside, samples / "linked.pdf", sibling, samples / ".." / "elsewhere" / "ex1.pdf"}) {
        SCOPED_TRACE(path.string());
        ProcessingProfileDraft moved = sample_ai_draft(path);
        try {
            client.extract(moved, moved.examples[0]);
            ADD_FAILURE() << "no error";
        } catch (const InputError& error) {
            EXPECT_STREQ(error.what(), "Example PDF is outside protected Ravlo storage.");
        }
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AnthropicExtractionTest, NoKeyMeansUnavailable) {
    env.set("ANTHROPIC_API_KEY", std::nullopt);
    try {
        AnthropicExtractionProvider client("claude-opus-4-5", samples);
        ADD_FAILURE() << "no error";
    } catch (const ProviderUnavailable& error) {
        EXPECT_STREQ(error.what(), "Anthropic API access is not configured on the Ravlo Host.");
    }
    try {
        AnthropicShadowProvider client("claude-opus-4-5", samples);
        ADD_FAILURE() << "no error";
    } catch (const ProviderUnavailable& error) {
        EXPECT_STREQ(error.what(), "Anthropic API access is not configured on the Ravlo Host.");
    }
}

// ---- Anthropic Bundle client -------------------------------------------------------------

class AnthropicBundleTest : public AiProviderTest {
protected:
    void SetUp() override {
        scanned = temp / "scanned";
        bundle = make_pdf("scanned/bundle.pdf", 3);
    }
    AnthropicShadowProvider provider() { return AnthropicShadowProvider("claude-opus-4-5", scanned); }

    fs::path scanned;
    fs::path bundle;
    ProcessingProfileDraft draft = sample_ai_draft();
};

// The images are written into the body without the JSON writer, yet the body is exactly
// the writer's own compact text of the same request, also where the profile's texts hold
// quotes, back slashes, control characters, non-ASCII letters and broken UTF-8.
TEST_F(AnthropicBundleTest, BodyIsTheCompactJsonOfTheRequest) {
    ASSERT_FALSE(draft.fields.empty());
    draft.fields[0].label = "Kunde \"A\" \\ M\xc3\xbcller\t\x01 \xff\xfe end";
    draft.fields[0].guidance = "line one\nline two \xe2\x82\xac";
    auto client = provider();
    const auto pages = client.render_pages(bundle);
    for (const bool confirmed : {false, true}) {
        const std::string body = client.build_payload(draft, pages, confirmed);
        EXPECT_EQ(Json::parse(body).dump(-1, ' ', false, Json::error_handler_t::replace), body);
        const Json parsed = Json::parse(body);
        EXPECT_EQ(base64_decode(parsed["messages"][0]["content"][1]["source"]["data"].get<std::string>()),
                  pages[0].image);
        const OpenAIShadowProvider openai("gpt-6-astra", scanned);
        const std::string other = openai.build_payload(draft, pages, confirmed);
        EXPECT_EQ(Json::parse(other).dump(-1, ' ', false, Json::error_handler_t::replace), other);
    }
}

TEST_F(AnthropicBundleTest, SendsEveryPageAsJpegAndReadsTheSets) {
    server.push_anthropic_text(
        "```json\n{\"sets\": [{\"start_page\": 1, \"end_page\": 3, \"fields\": {\"customer_name\": {\"raw\": \"A\"}}}]}"
        "\n```",
        20, 30);
    auto client = provider();
    const ShadowProviderResult result = client.analyze(draft, bundle);

    ASSERT_EQ(server.request_count(), 1u);
    const FakeAiRequest request = server.requests()[0];
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_TRUE(request.header("x-api-key") == ScopedAiEnvironment::ANTHROPIC_TEST_KEY);
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    const Json body = request.json();
    EXPECT_EQ(body["max_tokens"], 2500);
    const Json& content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 7u);
    for (int page = 1; page <= 3; ++page) {
        EXPECT_EQ(content[2 * (page - 1)]["text"], "Page " + std::to_string(page));
        const Json& source = content[2 * (page - 1) + 1]["source"];
        EXPECT_EQ(source["media_type"], "image/jpeg");
        const std::string bytes = base64_decode(source["data"].get<std::string>());
        EXPECT_TRUE(is_jpeg(bytes));
        EXPECT_EQ(bytes, pdf_render_jpeg(bundle, page, 1.15, 82));
    }
    EXPECT_EQ(content[6]["text"], AnthropicShadowProvider::prompt(draft, false, 3));
    EXPECT_EQ(request.body, client.build_payload(draft, client.render_pages(bundle), false));

    EXPECT_EQ(result.sets.dump(),
              R"([{"start_page":1,"end_page":3,"fields":{"customer_name":{"raw":"A"}}}])");
    EXPECT_EQ(result.input_units, 20);
    EXPECT_EQ(result.output_units, 30);

    server.push_anthropic_text("{\"note\": \"no sets\"}");
    EXPECT_EQ(client.analyze(draft, bundle).sets, Json::array());
}

// A request prepared ahead (while the caller files the Bundle before) is sent only when
// nothing changed since it began; in every other case the call sends what a request made
// at that moment holds.
TEST_F(AnthropicBundleTest, RequestPreparedAheadIsSentOnlyWhileItStillHolds) {
    const fs::path other = make_pdf("scanned/other.pdf", 2);
    struct Case {
        const char* what;
        std::function<void(ProcessingProfileDraft&)> change;
        int pages;  // of the Bundle when the call is made
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](ProcessingProfileDraft&) {}, 3, false},
        {"replaced by another file",
         [&](ProcessingProfileDraft&) {
             make_numbered_pdf(temp / "scanned/new.pdf", 4);
             fs::rename(temp / "scanned/new.pdf", bundle);
         },
         4, false},
        {"rewritten in place, same size and time",
         [&](ProcessingProfileDraft&) {
             const auto size = fs::file_size(bundle);
             const auto time = fs::last_write_time(bundle);
             const std::string rewrite = read_file(make_numbered_pdf(temp / "rewrite.pdf", 3, 7));
             ASSERT_EQ(rewrite.size(), size);
             std::ofstream(bundle, std::ios::binary | std::ios::trunc) << rewrite;
             fs::last_write_time(bundle, time);
         },
         3, false},
        {"manual-set marker added", [&](ProcessingProfileDraft&) { std::ofstream(manual_set_marker(bundle)) << "{}"; },
         3, true},
        {"another profile", [](ProcessingProfileDraft& changed) { changed.bundle_set_rules.start_document_type = "Cover"; },
         3, false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        make_numbered_pdf(bundle, 3);
        fs::remove(manual_set_marker(bundle));
        ProcessingProfileDraft used = draft;
        auto client = provider();
        client.prepare_ahead(draft, bundle);
        client.prepare_ahead(draft, other);  // a second hint replaces the first
        client.prepare_ahead(draft, bundle);
        client.render_pages(bundle);  // most often the prepared request is done by now; no case may depend on it
        test_case.change(used);
        server.push_anthropic_text(R"({"sets": []})");
        const std::size_t before = server.request_count();
        client.analyze(used, bundle);
        ASSERT_EQ(server.request_count(), before + 1);
        const std::string sent = server.requests().back().body;
        EXPECT_EQ(sent, client.build_payload(used, client.render_pages(bundle), test_case.confirmed));
        EXPECT_EQ(Json::parse(sent)["messages"][0]["content"].size(), 2u * test_case.pages + 1);
    }
    fs::remove(manual_set_marker(bundle));
    // A hint for a Bundle that the call is not about changes nothing either.
    auto client = provider();
    client.prepare_ahead(draft, other);
    server.push_anthropic_text(R"({"sets": []})");
    client.analyze(draft, bundle);
    EXPECT_EQ(server.requests().back().body, client.build_payload(draft, client.render_pages(bundle), false));
}

TEST_F(AnthropicBundleTest, ManualSetMarkerAsksForOneSet) {
    std::ofstream(manual_set_marker(bundle)) << "{}";
    server.push_anthropic_text(R"({"sets": []})");
    auto client = provider();
    client.analyze(draft, bundle);
    const Json body = server.requests().at(0).json();
    EXPECT_EQ(body["messages"][0]["content"].back()["text"], AnthropicShadowProvider::prompt(draft, true, 3));
}

TEST_F(AnthropicBundleTest, ErrorStatusBodyIsNotRead) {
    server.push_anthropic_error(500, "Overloaded right now");
    server.push_anthropic_error(429, "slow down");
    auto client = provider();
    try {
        client.analyze(draft, bundle);
        ADD_FAILURE() << "no error";
    } catch (const RateLimited&) {
        ADD_FAILURE() << "500 is not a rate limit";
    } catch (const RuntimeFailure& error) {
        EXPECT_STREQ(error.what(), "Provider returned 500");
    }
    EXPECT_THROW(client.analyze(draft, bundle), RateLimited);
}

TEST_F(AnthropicBundleTest, BundleOutsideScannedFolderIsRefused) {
    const fs::path outside = make_pdf("sorted/bundle.pdf", 2);
    auto client = provider();
    try {
        client.analyze(draft, outside);
        ADD_FAILURE() << "no error";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "Shadow PDF is outside the configured scanned folder.");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AnthropicBundleTest, MoreThanOneHundredPagesFailsBeforeAnyRequest) {
    const fs::path big = make_pdf("scanned/big.pdf", 101);
    auto client = provider();
    try {
        client.analyze(draft, big);
        ADD_FAILURE() << "no error";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "Shadow scan currently supports Bundles up to 100 pages.");
    }
    EXPECT_THROW(client.render_pages(big), InputError);
    EXPECT_EQ(server.request_count(), 0u);
    const fs::path hundred = make_pdf("scanned/hundred.pdf", 100);
    EXPECT_EQ(client.render_pages(hundred, 0.2, 30).size(), 100u);
}

TEST_F(AnthropicBundleTest, OversizedBodyIsRenderedAgainSmallerThenRefused) {
    auto client = provider();
    const std::string first = client.build_payload(draft, client.render_pages(bundle, 1.15, 82), false);
    const std::string second = client.build_payload(draft, client.render_pages(bundle, 0.9, 65), false);
    ASSERT_LT(second.size(), first.size());

    set_ai_call_limits({second.size(), std::nullopt});
    server.push_anthropic_text(R"({"sets": []})");
    client.analyze(draft, bundle);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body, second);

    set_ai_call_limits({second.size() - 1, std::nullopt});
    try {
        client.analyze(draft, bundle);
        ADD_FAILURE() << "no error";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "This Bundle remains too large for one safe AI request after compression.");
    }
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(AnthropicBundleTest, UnreadablePdfIsRefusedUnsent) {
    const fs::path damaged = temp.write("scanned/damaged.pdf", "%PDF-1.7\nthis is not a PDF body");
    auto client = provider();
    EXPECT_THROW(client.analyze(draft, damaged), InputError);
    EXPECT_THROW(client.analyze(draft, scanned / "missing.pdf"), InputError);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace ravlo::test
