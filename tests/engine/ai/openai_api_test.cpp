#include "engine/ai/openai_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "ai_test_support.h"
#include "engine/ai/ai_providers.h"
#include "engine/archive/manual_set_marker.h"
#include "fixtures/checks.h"
#include "support/pdf.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kind and text of the error a call raises ("" kind when none).
struct Outcome {
    std::string kind;
    std::string message;
    bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << o.kind << ": " << o.message; }

Outcome outcome_of(const std::function<void()>& call) {
    try {
        call();
        return {"", ""};
    } catch (const RateLimited& error) {
        return {"rate", error.what()};
    } catch (const InputError& error) {
        return {"input", error.what()};
    } catch (const RuntimeFailure& error) {
        return {"runtime", error.what()};
    }
}

// ---- request_json ----------------------------------------------------------------------

class OpenAIRequestTest : public AiProviderTest {};

TEST_F(OpenAIRequestTest, GetAndPostWithBearerKey) {
    server.push_openai_model("gpt-6-sol");
    const Json reply = request_json("models/gpt-6-sol", "sk-one");
    EXPECT_EQ(reply["id"], "gpt-6-sol");
    server.push_status(200, R"({"ok": true})");
    request_json("responses", "sk-two", std::string(R"({"model":"m"})"), 5s);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/models/gpt-6-sol");
    EXPECT_TRUE(requests[0].header("authorization") == "Bearer sk-one");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/v1/responses");
    EXPECT_TRUE(requests[1].header("authorization") == "Bearer sk-two");
    EXPECT_EQ(requests[1].body, R"({"model":"m"})");
}

TEST_F(OpenAIRequestTest, ErrorStatusesAndBillingCodes) {
    const std::string billing = "OpenAI billing or spending limit reached. Check API credits and project limits.";
    const std::string rate = "OpenAI rate limit reached; try again shortly.";
    struct Case {
        std::function<void()> script;
        Outcome expected;
    };
    std::vector<Case> cases;
    for (const auto& code : OPENAI_BILLING_ERROR_CODES) {
        cases.push_back({[&, code] { server.push_openai_error(429, code); }, {"runtime", billing}});
    }
    cases.push_back({[&] { server.push_openai_error(429, "rate_limit_exceeded"); }, {"rate", rate}});
    cases.push_back({[&] { server.push_status(429, "not json at all", "text/plain"); }, {"rate", rate}});
    cases.push_back({[&] { server.push_status(429, R"({"error":{"code":null}})"); }, {"rate", rate}});
    cases.push_back({[&] { server.push_status(429, ""); }, {"rate", rate}});
    cases.push_back({[&] { server.push_openai_error(401, "invalid_api_key"); },
                     {"runtime", "OpenAI rejected the API key. Check the saved OpenAI credential."}});
    cases.push_back({[&] { server.push_openai_error(403, "insufficient_quota"); },
                     {"runtime", "The OpenAI key does not have permission for this model or operation."}});
    cases.push_back(
        {[&] { server.push_openai_error(404, "model_not_found"); },
         {"runtime", "The selected OpenAI model is unavailable to this project. Check the model name and access."}});
    cases.push_back({[&] { server.push_status(400, "bad"); },
                     {"runtime", "OpenAI rejected the request. Check that the model supports images and structured "
                                 "outputs."}});
    cases.push_back({[&] { server.push_openai_error(500, "server_error"); },
                     {"runtime", "OpenAI returned HTTP 500; try again later."}});
    cases.push_back({[&] { server.push_status(503, ""); }, {"runtime", "OpenAI returned HTTP 503; try again later."}});
    cases.push_back({[&] { server.push_status(301, ""); }, {"runtime", "OpenAI returned HTTP 301; try again later."}});
    cases.push_back({[&] { server.push_drop(); },
                     {"runtime", "OpenAI is unavailable (the connection failed). Check the Host internet connection."}});
    cases.push_back({[&] { server.push_delay(5s); },
                     {"runtime", "OpenAI is unavailable (no answer in time). Check the Host internet connection."}});
    cases.push_back({[&] { server.push_status(200, "<html></html>", "text/html"); },
                     {"runtime", "OpenAI returned an invalid response."}});
    cases.push_back({[&] { server.push_status(200, "[1,2]"); }, {"runtime", "OpenAI returned an invalid response."}});
    cases.push_back({[&] { server.push_status(200, "{\"a\":\"\xff\xfe\"}"); },
                     {"runtime", "OpenAI returned an invalid response."}});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        cases[i].script();
        EXPECT_EQ(outcome_of([] { request_json("responses", "sk", std::string("{}"), 400ms); }), cases[i].expected);
    }
    EXPECT_EQ(server.request_count(), cases.size());
}

TEST_F(OpenAIRequestTest, KeyNeverAppearsInAnErrorText) {
    const std::string key = "sk-very-secret-0123456789";
    for (int status : {400, 401, 403, 404, 429, 500}) {
        server.push_status(status, R"({"error":{"message":"Incorrect API key provided: sk-very-secret-0123456789"}})");
        const Outcome outcome = outcome_of([&] { request_json("responses", key, std::string("{}")); });
        EXPECT_FALSE(outcome.kind.empty());
        EXPECT_EQ(outcome.message.find("secret"), std::string::npos) << status;
    }
}

// ---- response_json -----------------------------------------------------------------------

TEST(OpenAIReply, AnswerTextUnitsAndRefusals) {
    auto message = [](const std::vector<Json>& parts) {
        Json content = Json::array();
        for (const auto& part : parts) content.push_back(part);
        return Json{{"type", "message"}, {"content", content}};
    };
    auto text = [](const std::string& t) { return Json{{"type", "output_text"}, {"text", t}}; };
    const Json refusal = {{"type", "refusal"}, {"refusal", "I can't help with that."}};
    struct Case {
        const char* name;
        Json reply;
        Outcome expected;
        std::string answer_text = "";
        std::int64_t input = 0, output = 0;
    };
    auto reply = [](const char* status, const Json& output, const Json& usage = Json()) {
        Json r = Json::object();
        if (status) r["status"] = status;
        r["output"] = output;
        r["usage"] = usage;  // null usage counts as none
        return r;
    };
    auto items = [](const std::vector<Json>& list) {
        Json array = Json::array();
        for (const auto& item : list) array.push_back(item);
        return array;
    };
    const Json reasoning = {{"type", "reasoning"}, {"content", Json::array({text("zzz")})}};
    const std::vector<Case> cases = {
        {"completed",
         reply("completed", items({message({text(" {\"a\": 1} ")})}),
               Json{{"input_tokens", 40}, {"output_tokens", 2}}),
         {"", ""}, " {\"a\": 1} ", 40, 2},
        {"texts joined across parts and messages, other items skipped",
         reply("completed", items({reasoning, message({text("{\"a\":"), text(" 1")}),
                                         message({Json{{"type", "other"}}, text("}")})})),
         {"", ""}, "{\"a\": 1}", 0, 0},
        {"incomplete with text", reply("incomplete", items({message({text("{\"a\": 1}")})})),
         {"runtime", "OpenAI did not complete the response. No filing result was accepted."}},
        {"no status", reply(nullptr, items({message({text("{}")})})),
         {"runtime", "OpenAI did not complete the response. No filing result was accepted."}},
        {"refusal after text", reply("completed", items({message({text("{\"a\": 1}"), refusal})})),
         {"runtime", "OpenAI declined this document. Review it manually."}},
        {"not JSON", reply("completed", items({message({text("Sorry.")})})),
         {"runtime", "OpenAI returned invalid document JSON. Review it manually."}},
        {"no text", reply("completed", Json::array()),
         {"runtime", "OpenAI returned invalid document JSON. Review it manually."}},
        {"array answer", reply("completed", items({message({text("[{}]")})})),
         {"runtime", "OpenAI returned an invalid document result."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenAIAnswer answer;
        EXPECT_EQ(outcome_of([&] { answer = response_json(c.reply); }), c.expected);
        if (c.expected.kind.empty()) {
            EXPECT_EQ(answer.text, c.answer_text);
            EXPECT_EQ(answer.answer, Json::parse(c.answer_text));
            EXPECT_EQ(answer.input_units, c.input);
            EXPECT_EQ(answer.output_units, c.output);
        }
    }
}

// ---- Schemas and the field check -------------------------------------------------------------

TEST(OpenAISchemas, StrictSchemasOfTheDraft) {
    ProcessingProfileDraft draft = sample_ai_draft();
    const std::string field =
        R"({"type":"object","properties":{"raw":{"type":["string","null"]},"cleaned":{"type":["string","null"]},)"
        R"("confidence":{"type":"number","minimum":0,"maximum":1},"source_page":{"type":["integer","null"]}},)"
        R"("required":["raw","cleaned","confidence","source_page"],"additionalProperties":false})";
    EXPECT_EQ(field_schema().dump(), field);
    const std::string fields = R"({"type":"object","properties":{"customer_name":)" + field + R"(,"job_number":)" +
                               field + R"(},"required":["customer_name","job_number"],"additionalProperties":false})";
    EXPECT_EQ(fields_schema(draft).dump(), fields);
    EXPECT_EQ(bundle_answer_schema(draft).dump(),
              R"({"type":"object","properties":{"sets":{"type":"array","items":{"type":"object","properties":)"
              R"({"start_page":{"type":"integer"},"end_page":{"type":"integer"},"fields":)" +
                  fields +
                  R"(},"required":["start_page","end_page","fields"],"additionalProperties":false}}},)"
                  R"("required":["sets"],"additionalProperties":false})");
}

TEST(OpenAIFieldCheck, KeysAndValueShapes) {
    const ProcessingProfileDraft draft = sample_ai_draft();
    const std::string missing = "OpenAI returned missing or unexpected fields; review the document manually.";
    const std::string invalid = "OpenAI returned invalid field values; review the document manually.";
    const Json good = {{"raw", "x"}, {"cleaned", nullptr}, {"confidence", 0.5}, {"source_page", 2}};
    auto with = [&](const char* member, const Json& value) {
        Json v = good;
        v[member] = value;
        return Json{{"customer_name", v}, {"job_number", good}};
    };
    struct Case {
        const char* name;
        Json fields;
        std::string message;  // "" passes
    };
    Json extra = with("raw", "x");
    extra["total"] = good;
    Json extra_member = with("raw", "x");
    extra_member["job_number"]["note"] = "x";
    Json lacking_member = with("raw", "x");
    lacking_member["job_number"].erase("source_page");
    const std::vector<Case> cases = {
        {"sound", with("raw", "x"), ""},
        {"confidence 1 as integer and 0", with("confidence", 1), ""},
        {"confidence 0.0", with("confidence", 0.0), ""},
        {"null page", with("source_page", nullptr), ""},
        {"lacks a field", Json{{"customer_name", good}}, missing},
        {"one field more", extra, missing},
        {"not an object", Json::array({good}), missing},
        {"confidence 1.2", with("confidence", 1.2), invalid},
        {"confidence -0.1", with("confidence", -0.1), invalid},
        {"confidence true", with("confidence", true), invalid},
        {"confidence text", with("confidence", "0.5"), invalid},
        {"confidence null", with("confidence", nullptr), invalid},
        {"page 2.0", with("source_page", 2.0), invalid},
        {"page true", with("source_page", true), invalid},
        {"page text", with("source_page", "2"), invalid},
        {"raw number", with("raw", 5), invalid},
        {"cleaned false", with("cleaned", false), invalid},
        {"value member more", extra_member, invalid},
        {"value member less", lacking_member, invalid},
        {"value null", Json{{"customer_name", good}, {"job_number", nullptr}}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = outcome_of([&] { check_fields(c.fields, draft); });
        EXPECT_EQ(outcome, (c.message.empty() ? Outcome{"", ""} : Outcome{"input", c.message}));
    }
}

// ---- OpenAI extraction client -----------------------------------------------------------------

const char* const GOOD_FIELDS =
    R"({"customer_name":{"raw":"ACME Ltd","cleaned":"ACME","confidence":0.9,"source_page":3},)"
    R"("job_number":{"raw":null,"cleaned":null,"confidence":0,"source_page":null}})";

class OpenAIExtractionTest : public AiProviderTest {
protected:
    void SetUp() override {
        samples = temp / "profile_samples";
        example_path = make_pdf("profile_samples/ex1.pdf", 5);
        draft = sample_ai_draft(example_path);
    }
    fs::path samples;
    fs::path example_path;
    ProcessingProfileDraft draft;
};

TEST_F(OpenAIExtractionTest, SendsStrictSchemaRequestAndChecksTheAnswer) {
    server.push_openai_text(GOOD_FIELDS, 300, 40);
    OpenAIExtractionProvider client("gpt-6-sol", samples);
    EXPECT_EQ(client.name(), "OpenAI");
    EXPECT_EQ(client.model(), "gpt-6-sol");
    const ProviderResult result = client.extract(draft, draft.examples[0]);

    ASSERT_EQ(server.request_count(), 1u);
    const FakeAiRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/responses");
    EXPECT_TRUE(request.header("authorization") == std::string("Bearer ") + ScopedAiEnvironment::OPENAI_TEST_KEY);
    EXPECT_EQ(request.header("x-api-key"), "");
    const Json body = request.json();
    const std::vector<std::string> members = keys_of(body);
    EXPECT_EQ(members, (std::vector<std::string>{"model", "store", "max_output_tokens", "input", "text"}));
    EXPECT_EQ(body["model"], "gpt-6-sol");
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["max_output_tokens"], 16384);
    ASSERT_EQ(body["input"].size(), 1u);
    EXPECT_EQ(body["input"][0]["role"], "user");
    const Json& content = body["input"][0]["content"];
    ASSERT_EQ(content.size(), 7u);
    const std::vector<int> pages = {1, 3, 5};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(content[2 * i].dump(),
                  (Json{{"type", "input_text"}, {"text", "Page " + std::to_string(pages[i])}}).dump());
        const Json& image = content[2 * i + 1];
        EXPECT_EQ(image["type"], "input_image");
        EXPECT_EQ(image["detail"], "high");
        const std::string url = image["image_url"];
        const std::string prefix = "data:image/png;base64,";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix);
        const std::string bytes = base64_decode(url.substr(prefix.size()));
        EXPECT_TRUE(is_png(bytes));
        EXPECT_EQ(bytes, pdf_render_png(example_path, pages[i], 1.5));
    }
    EXPECT_EQ(content[6].dump(),
              (Json{{"type", "input_text"}, {"text", AnthropicExtractionProvider::prompt(draft, draft.examples[0])}})
                  .dump());
    EXPECT_EQ(body["text"].dump(), (Json{{"format", {{"type", "json_schema"},
                                                     {"name", "ravlo_document"},
                                                     {"strict", true},
                                                     {"schema", fields_schema(draft)}}}})
                                       .dump());

    EXPECT_EQ(result.fields, Json::parse(GOOD_FIELDS));
    EXPECT_EQ(result.raw_response, GOOD_FIELDS);
    EXPECT_EQ(result.input_units, 300);
    EXPECT_EQ(result.output_units, 40);
}

TEST_F(OpenAIExtractionTest, AnswerFailuresAndRateLimit) {
    OpenAIExtractionProvider client("gpt-6-sol", samples);
    server.push_openai_text(R"({"customer_name":{"raw":"A","cleaned":"A","confidence":1.2,"source_page":1},)"
                            R"("job_number":{"raw":null,"cleaned":null,"confidence":0,"source_page":null}})");
    EXPECT_EQ(outcome_of([&] { client.extract(draft, draft.examples[0]); }),
              (Outcome{"input", "OpenAI returned invalid field values; review the document manually."}));
    server.push_openai_text(R"({"customer_name":{"raw":"A","cleaned":"A","confidence":1,"source_page":1}})");
    EXPECT_EQ(outcome_of([&] { client.extract(draft, draft.examples[0]); }),
              (Outcome{"input", "OpenAI returned missing or unexpected fields; review the document manually."}));
    server.push_openai_text(GOOD_FIELDS, 1, 1, "incomplete");
    EXPECT_EQ(outcome_of([&] { client.extract(draft, draft.examples[0]); }),
              (Outcome{"runtime", "OpenAI did not complete the response. No filing result was accepted."}));
    server.push_openai_error(429, "rate_limit_exceeded");
    EXPECT_EQ(outcome_of([&] { client.extract(draft, draft.examples[0]); }).kind, "rate");
    server.push_openai_error(429, "insufficient_quota");
    EXPECT_EQ(outcome_of([&] { client.extract(draft, draft.examples[0]); }).kind, "runtime");
}

TEST_F(OpenAIExtractionTest, OversizedBodyIsRefusedUnsent) {
    OpenAIExtractionProvider client("gpt-6-sol", samples);
    const std::string body = request_body_text(openai_payload("gpt-6-sol", client.render_pages(draft, draft.examples[0]),
                                                              "image/png",
                                                              AnthropicExtractionProvider::prompt(draft, draft.examples[0]),
                                                              fields_schema(draft)));
    set_ai_call_limits({body.size() - 1, std::nullopt});
    EXPECT_EQ(outcome_of([&] { client.extract(draft, draft.examples[0]); }),
              (Outcome{"input", "This example exceeds the guarded AI request size."}));
    EXPECT_EQ(server.request_count(), 0u);
    set_ai_call_limits({body.size(), std::nullopt});
    server.push_openai_text(GOOD_FIELDS);
    client.extract(draft, draft.examples[0]);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body, body);
}

TEST_F(OpenAIExtractionTest, NoKeyMeansUnavailable) {
    env.set("OPENAI_API_KEY", std::nullopt);
    EXPECT_EQ(outcome_of([&] { OpenAIExtractionProvider("gpt-6-sol", samples); }),
              (Outcome{"runtime", "OpenAI API access is not configured on the Ravlo Host."}));
    EXPECT_EQ(outcome_of([&] { OpenAIShadowProvider("gpt-6-sol", samples); }),
              (Outcome{"runtime", "OpenAI API access is not configured on the Ravlo Host."}));
    EXPECT_THROW(OpenAIExtractionProvider("gpt-6-sol", samples), ProviderUnavailable);
}

// ---- OpenAI Bundle client ----------------------------------------------------------------------

class OpenAIBundleTest : public AiProviderTest {
protected:
    void SetUp() override {
        scanned = temp / "scanned";
        bundle = make_pdf("scanned/bundle.pdf", 3);
    }
    std::string set_json(const std::string& start, const std::string& end) {
        return R"({"start_page":)" + start + R"(,"end_page":)" + end + R"(,"fields":)" + GOOD_FIELDS + "}";
    }
    fs::path scanned;
    fs::path bundle;
    ProcessingProfileDraft draft = sample_ai_draft();
};

TEST_F(OpenAIBundleTest, SendsJpegPagesWithBundleSchema) {
    std::ofstream(manual_set_marker(bundle)) << "{}";
    const std::string answer = R"({"sets":[)" + set_json("1", "3") + "]}";
    server.push_openai_text(answer, 9, 8);
    OpenAIShadowProvider client("gpt-6-astra", scanned);
    EXPECT_EQ(client.name(), "OpenAI");
    const ShadowProviderResult result = client.analyze(draft, bundle);

    ASSERT_EQ(server.request_count(), 1u);
    const FakeAiRequest request = server.requests()[0];
    EXPECT_EQ(request.target, "/v1/responses");
    const Json body = request.json();
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["text"]["format"]["name"], "ravlo_document");
    EXPECT_EQ(body["text"]["format"]["schema"], bundle_answer_schema(draft));
    const Json& content = body["input"][0]["content"];
    ASSERT_EQ(content.size(), 7u);
    for (int page = 1; page <= 3; ++page) {
        EXPECT_EQ(content[2 * (page - 1)]["text"], "Page " + std::to_string(page));
        const std::string url = content[2 * (page - 1) + 1]["image_url"];
        const std::string prefix = "data:image/jpeg;base64,";
        ASSERT_EQ(url.substr(0, prefix.size()), prefix);
        const std::string bytes = base64_decode(url.substr(prefix.size()));
        EXPECT_TRUE(is_jpeg(bytes));
        EXPECT_EQ(bytes, pdf_render_jpeg(bundle, page, 1.15, 82));
    }
    EXPECT_EQ(content[6]["text"], AnthropicShadowProvider::prompt(draft, true, 3));
    EXPECT_EQ(request.body, client.build_payload(draft, client.render_pages(bundle), true));

    EXPECT_EQ(result.sets, Json::parse(answer)["sets"]);
    EXPECT_EQ(result.raw_response, answer);
    EXPECT_EQ(result.input_units, 9);
    EXPECT_EQ(result.output_units, 8);
}

TEST_F(OpenAIBundleTest, AnswerChecks) {
    const std::string no_sets = "OpenAI returned no valid Sets; review the Bundle manually.";
    const std::string bounds = "OpenAI returned invalid page boundaries.";
    struct Case {
        const char* name;
        std::string answer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"two sets", R"({"sets":[)" + set_json("1", "2") + "," + set_json("3", "3") + "]}", ""},
        {"empty sets", R"({"sets":[]})", no_sets},
        {"no sets", R"({"other":1})", no_sets},
        {"sets not a list", R"({"sets":{"start_page":1}})", no_sets},
        {"end page text", R"({"sets":[)" + set_json("1", "\"3\"") + "]}", bounds},
        {"start page 1.0", R"({"sets":[)" + set_json("1.0", "3") + "]}", bounds},
        {"start page true", R"({"sets":[)" + set_json("true", "3") + "]}", bounds},
        {"set not an object", R"({"sets":[3]})", bounds},
        {"fields missing",
         R"({"sets":[{"start_page":1,"end_page":3}]})",
         "OpenAI returned missing or unexpected fields; review the document manually."},
    };
    OpenAIShadowProvider client("gpt-6-astra", scanned);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.push_openai_text(c.answer);
        ShadowProviderResult result;
        const Outcome outcome = outcome_of([&] { result = client.analyze(draft, bundle); });
        EXPECT_EQ(outcome, (c.message.empty() ? Outcome{"", ""} : Outcome{"input", c.message}));
        if (c.message.empty()) {
            EXPECT_EQ(result.sets.size(), 2u);
        }
    }
}

TEST_F(OpenAIBundleTest, PathPageAndSizeGuards) {
    OpenAIShadowProvider client("gpt-6-astra", scanned);
    const fs::path outside = make_pdf("attention/bundle.pdf", 1);
    EXPECT_EQ(outcome_of([&] { client.analyze(draft, outside); }),
              (Outcome{"input", "Shadow PDF is outside the configured scanned folder."}));
    const fs::path big = make_pdf("scanned/big.pdf", 101);
    EXPECT_EQ(outcome_of([&] { client.analyze(draft, big); }),
              (Outcome{"input", "Shadow scan currently supports Bundles up to 100 pages."}));

    const std::string second = client.build_payload(draft, client.render_pages(bundle, 0.9, 65), false);
    set_ai_call_limits({second.size(), std::nullopt});
    server.push_openai_text(R"({"sets":[)" + set_json("1", "3") + "]}");
    client.analyze(draft, bundle);
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body, second);
    set_ai_call_limits({second.size() - 1, std::nullopt});
    EXPECT_EQ(outcome_of([&] { client.analyze(draft, bundle); }),
              (Outcome{"input", "This Bundle remains too large for one safe AI request after compression."}));
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace ravlo::test
