/*
 * Sends single requests to the OpenAI endpoint and, separately, reads the answer out of a
 * Responses API reply. request_json tells three failures apart: no usable transport, a status
 * outside 200 to 299, and a body that is not a JSON object. response_json takes such a parsed
 * object, joins its text parts, parses the joined text as JSON a second time and adds the token
 * counts. Nothing is retried here; a rate limit has its own exception type so that callers can
 * decide.
 */
#include "engine/ai/openai_api.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/ai/ai_providers.h"
#include "support/http_client.h"
#include "support/json_text.h"

namespace ravlo {

using namespace std::chrono_literals;

// Compared exactly with the code in the reply. A 429 whose code is not listed is raised as
// RateLimited, which callers may retry.
const std::vector<std::string> OPENAI_BILLING_ERROR_CODES = {
    "insufficient_quota",
    "credit_balance_exhausted",
    "billing_hard_limit_reached",
    "project_spend_limit_exceeded",
    "organization_spend_limit_exceeded",
    "organization_usage_limit_exceeded",
};

namespace {

// error.code of an error body; "" when the body is unreadable or has none.
std::string error_code(const std::string& body) {
    // Each level is checked for its type before the next is read. The "" result matches no billing
    // code, so an unreadable 429 body is treated as a rate limit.
    try {
        const Json parsed = parse_json_text(body);
        if (!parsed.is_object()) return "";
        auto error = parsed.find("error");
        if (error == parsed.end() || !error->is_object()) return "";
        auto code = error->find("code");
        if (code == error->end() || !code->is_string()) return "";
        return code->get<std::string>();
    } catch (const Json::exception&) {
        return "";
    }
}

// Each path throws, and request_json relies on that: past this call it handles successful statuses
// alone.
[[noreturn]] void raise_for_status(long status, const std::string& body) {
    // Handled ahead of the switch because this status needs the body to tell a spending limit from
    // a passing rate limit.
    if (status == 429) {
        const std::string code = error_code(body);
        if (std::find(OPENAI_BILLING_ERROR_CODES.begin(), OPENAI_BILLING_ERROR_CODES.end(), code) !=
            OPENAI_BILLING_ERROR_CODES.end()) {
            throw RuntimeFailure("OpenAI billing or spending limit reached. Check API credits and project limits.");
        }
        throw RateLimited("OpenAI rate limit reached; try again shortly.");
    }
    switch (status) {
        case 401:
            throw RuntimeFailure("OpenAI rejected the API key. Check the saved OpenAI credential.");
        case 403:
            throw RuntimeFailure("The OpenAI key does not have permission for this model or operation.");
        case 404:
            throw RuntimeFailure(
                "The selected OpenAI model is unavailable to this project. Check the model name and access.");
        case 400:
            throw RuntimeFailure(
                "OpenAI rejected the request. Check that the model supports images and structured outputs.");
        // Takes the server errors and also any redirect status that arrives here; 500 gives
        // "OpenAI returned HTTP 500; try again later."
        default:
            throw RuntimeFailure(fmt::format("OpenAI returned HTTP {}; try again later.", status));
    }
}

// A count that is absent or not an integer becomes 0, so 0 can also mean that usage was not
// reported.
std::int64_t usage_member(const Json& reply, const char* name) {
    auto usage = reply.find("usage");
    if (usage == reply.end() || !usage->is_object()) return 0;
    auto value = usage->find(name);
    if (value == usage->end() || !value->is_number_integer()) return 0;
    return value->get<std::int64_t>();
}

}  // namespace

Json request_json(std::string_view path, std::string_view api_key, const std::optional<std::string>& body,
                  std::chrono::milliseconds time_limit) {
    // Declared outside the try so that the status is judged after it. Inside, a RuntimeFailure
    // from raise_for_status would be caught and reworded as a connection problem.
    HttpResponse response;
    try {
        HttpRequest request;
        // The presence of a body decides, not its content: an empty string is still sent as POST.
        request.method = body ? "POST" : "GET";
        request.url = openai_base_url() + "/v1/" + std::string(path);
        request.headers = {{"Authorization", "Bearer " + std::string(api_key)},
                           {"Content-Type", "application/json"}};
        if (body) request.body = *body;
        set_provider_timeouts(request, time_limit);
        response = http_send(request);
    } catch (const RuntimeFailure& error) {
        throw RuntimeFailure("OpenAI is unavailable (" + ai_transport_reason(error) +
                             "). Check the Host internet connection.");
    }
    if (response.status < 200 || response.status >= 300) raise_for_status(response.status, response.body);
    try {
        Json reply = parse_json_text(response.body);
        // Valid JSON of another kind, such as an array, falls through to the same error as
        // unparsable text.
        if (reply.is_object()) return reply;
    } catch (const Json::exception&) {
    }
    throw RuntimeFailure("OpenAI returned an invalid response.");
}

OpenAIAnswer response_json(const Json& reply) {
    const auto status = reply.find("status");
    // A missing status is refused like any other value, so partial output is never parsed as an
    // answer.
    if (status == reply.end() || *status != "completed") {
        throw RuntimeFailure("OpenAI did not complete the response. No filing result was accepted.");
    }
    std::string text;
    auto output = reply.find("output");
    if (output != reply.end() && output->is_array()) {
        for (const auto& item : *output) {
            // Output items of other types are passed over; a missing type reads as null and does
            // not match either.
            if (!item.is_object() || item.value("type", Json()) != "message") continue;
            auto content = item.find("content");
            if (content == item.end() || !content->is_array()) continue;
            for (const auto& part : *content) {
                if (!part.is_object()) continue;
                const Json type = part.value("type", Json());
                // One refusal ends the whole reading, even when earlier parts already supplied
                // text.
                if (type == "refusal") throw RuntimeFailure("OpenAI declined this document. Review it manually.");
                if (type == "output_text") {
                    auto part_text = part.find("text");
                    // Parts are joined in reply order before parsing, since one JSON text may be
                    // spread over them: {"a": and 1} parse only together.
                    if (part_text != part.end() && part_text->is_string()) text += part_text->get<std::string>();
                }
            }
        }
    }
    Json answer;
    try {
        answer = parse_json_text(text);
    } catch (const Json::exception&) {
        throw RuntimeFailure("OpenAI returned invalid document JSON. Review it manually.");
    }
    if (!answer.is_object()) throw RuntimeFailure("OpenAI returned an invalid document result.");
    OpenAIAnswer result;
    result.answer = std::move(answer);
    result.text = std::move(text);
    result.input_units = usage_member(reply, "input_tokens");
    result.output_units = usage_member(reply, "output_tokens");
    return result;
}

}  // namespace ravlo
