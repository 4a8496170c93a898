/*
 * Normalises a provider name and a model, builds the client object for a provider, and asks the
 * provider whether its key and model work. The connection test validates first, then loads the API
 * key with its source label, then hands both to one of two provider routines that send a GET and
 * build the result object. Failures raised there as RuntimeFailure are rethrown as InputError, so
 * the caller has one type to show. The two factories compare the provider key exactly as given, so
 * they need the lower-case form that validation returns. No state is kept between calls.
 */
#include "engine/ai/ai_settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/ai/ai_providers.h"
#include "engine/ai/credentials.h"
#include "engine/ai/openai_api.h"
#include "support/http_client.h"
#include "support/json_text.h"

namespace ravlo {

using namespace std::chrono_literals;

std::pair<std::string, std::string> validate_ai_settings(std::string_view provider, std::string_view model) {
    // Trimming and lower-casing make " OpenAI " and "openai" the same key. The model keeps its
    // case, because it is later compared exactly with the ids the provider returns.
    std::string key = to_lower(trim(provider));
    if (!provider_display_name(key)) throw InputError("Unsupported AI provider");
    std::string name = trim(model);
    // Counted in code points, not bytes, so 100 accented letters still pass although they take
    // more than 100 bytes. A model of blanks is trimmed to length 0 and refused.
    const std::size_t length = code_point_length(name);
    if (length < 1 || length > 100) throw InputError("Enter a valid AI model name");
    return {std::move(key), std::move(name)};
}

// The match is case-sensitive: "OpenAI" with capitals ends in the exception. The caller owns the
// returned client.
std::unique_ptr<ExtractionProvider> extraction_provider(std::string_view provider_key, const std::string& model,
                                                        const std::filesystem::path& sample_root) {
    if (provider_key == "anthropic") return std::make_unique<AnthropicExtractionProvider>(model, sample_root);
    if (provider_key == "openai") return std::make_unique<OpenAIExtractionProvider>(model, sample_root);
    throw ProviderUnavailable("Unsupported AI provider");
}

std::unique_ptr<ShadowProvider> bundle_provider(std::string_view provider_key, const std::string& model,
                                                const std::filesystem::path& scanned_root) {
    if (provider_key == "anthropic") return std::make_unique<AnthropicShadowProvider>(model, scanned_root);
    if (provider_key == "openai") return std::make_unique<OpenAIShadowProvider>(model, scanned_root);
    throw ProviderUnavailable("Unsupported AI provider");
}

namespace {

Json openai_connection(const std::string& model, const std::string& api_key, const std::string& source) {
    Json reply;
    try {
        // This looks up the one model by name. request_json throws for a status outside 200 to
        // 299, so a 404 for an unknown model becomes an InputError and not a result with
        // model_available false.
        reply = request_json("models/" + percent_encode(model), api_key);
    } catch (const RuntimeFailure& error) {
        throw InputError(error.what());
    }
    // The type is tested before the comparison, so a reply without a text id gives connected true
    // and model_available false.
    const bool available = reply.contains("id") && reply.at("id").is_string() && reply.at("id") == model;
    Json result = Json::object();
    result["connected"] = true;
    result["provider"] = "OpenAI";
    result["model"] = model;
    result["model_available"] = available;
    result["credential_source"] = source;
    result["message"] = available ? "Connection successful; selected model is available. Run a saved-PDF test to "
                                    "verify processing and billing."
                                  : "Connection successful; selected model was not returned by OpenAI.";
    return result;
}

// error.message of the error body, unless it repeats the key; else "Provider returned N".
std::string anthropic_error_message(const HttpResponse& response, const std::string& api_key) {
    // Anything unreadable falls through to the status text: an HTML body with status 502 gives
    // "Provider returned 502". The key must not be empty here, since find would match an empty key
    // in each message; test_ai_connection refuses that case beforehand.
    try {
        const Json body = parse_json_text(response.body);
        if (body.is_object() && body.contains("error") && body.at("error").is_object()) {
            const Json message = body.at("error").value("message", Json());
            if (message.is_string() && !message.get<std::string>().empty() &&
                message.get<std::string>().find(api_key) == std::string::npos) {
                return message.get<std::string>();
            }
        }
    } catch (const Json::exception&) {
    }
    return fmt::format("Provider returned {}", response.status);
}

Json anthropic_connection(const std::string& model, const std::string& api_key, const std::string& source) {
    HttpResponse response;
    try {
        HttpRequest request;
        request.method = "GET";
        // Asks for a page of at most 100 models; the count and the availability below describe
        // that page.
        request.url = anthropic_base_url() + "/v1/models?limit=100";
        request.headers = {{"x-api-key", api_key},
                           {"anthropic-version", "2023-06-01"},
                           {"accept", "application/json"}};
        set_provider_timeouts(request, 30s);
        response = http_send(request);
    } catch (const RuntimeFailure& error) {
        throw InputError("AI provider is unavailable: " + ai_transport_reason(error));
    }
    // Checked before the reply is parsed as a model list, so that an error body is read for its
    // message instead.
    if (response.status < 200 || response.status >= 300) throw InputError(anthropic_error_message(response, api_key));
    Json reply;
    try {
        reply = parse_json_text(response.body);
    } catch (const Json::exception&) {
        throw InputError("The provider reply is not valid JSON");
    }
    std::vector<std::string> ids;
    if (reply.is_object() && reply.contains("data") && reply.at("data").is_array()) {
        for (const auto& item : reply.at("data")) {
            // Entries without an id are skipped and are not part of available_model_count.
            if (item.is_object() && item.contains("id")) ids.push_back(as_text(item.at("id")));
        }
    }
    const bool available = std::find(ids.begin(), ids.end(), model) != ids.end();
    Json result = Json::object();
    result["connected"] = true;
    result["provider"] = "Anthropic";
    result["model"] = model;
    result["model_available"] = available;
    result["available_model_count"] = ids.size();
    result["credential_source"] = source;
    result["message"] = available ? "Connection successful; selected model is available"
                                  : "Connection successful; selected model was not listed by the provider";
    return result;
}

}  // namespace

Json test_ai_connection(std::string_view provider_key, std::string_view model) {
    const auto [key, name] = validate_ai_settings(provider_key, model);
    auto [api_key, source] = load_api_key(key);
    // Stops before any request is sent when neither the vault nor the environment supplied a key.
    if (api_key.empty()) throw InputError("AI provider access is not configured on this Ravlo Host");
    // Whatever is not "openai" goes to Anthropic. A further provider accepted by
    // validate_ai_settings would need its own branch here and in both factories.
    if (key == "openai") return openai_connection(name, api_key, source);
    return anthropic_connection(name, api_key, source);
}

}  // namespace ravlo
