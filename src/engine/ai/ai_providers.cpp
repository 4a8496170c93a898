/*
 * Builds requests to the Anthropic and OpenAI HTTP APIs from scanned pages and a profile draft,
 * reads the replies into provider results, and supplies the status, cost estimates and call limits
 * around those calls. A provider loads its key when constructed; a call then renders pages to
 * images, writes a prompt and a JSON body, posts it and checks the answer before filling a result.
 * The OpenAI classes derive from the Anthropic ones, sharing their rendering, prompts and key
 * loading but with their own body format and answer checks. Shadow providers can prepare a body
 * early on another thread through prepare_ahead, and request_body takes it only when draft, file
 * and marker still match. The call limits are shared by the whole process behind a mutex.
 */
#include "engine/ai/ai_providers.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "engine/ai/credentials.h"
#include "engine/archive/manual_set_marker.h"
#include "engine/ai/openai_api.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/pdf.h"
#include "support/json_text.h"

namespace ravlo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Vocabulary ------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> SUPPORTED_PROVIDERS = {
    {"anthropic", "Anthropic"},
    {"openai", "OpenAI"},
};

// Order within a list matters: default_model returns the first entry, so openai gives gpt-6-astra
// unless the list is reordered.
const std::vector<std::pair<std::string, std::vector<std::string>>> DEFAULT_MODELS = {
    {"anthropic", {"claude-opus-4-5"}},
    {"openai", {"gpt-6-astra", "gpt-6-sol"}},
};

// Prices are decimal text rather than doubles so that parse_decimal can read them exactly. A model
// without an entry here, which includes both default openai models, gets no cost estimate at all.
const std::map<std::string, ModelPrice> ANTHROPIC_ESTIMATED_GBP_PER_MILLION = {
    {"claude-opus-4-5", ModelPrice{"4.00", "20.00"}},
};

// The match is exact and case-sensitive. An empty result is how provider_status recognises a
// provider that is not supported.
std::optional<std::string> provider_display_name(std::string_view provider_key) {
    for (const auto& [key, display] : SUPPORTED_PROVIDERS) {
        if (key == provider_key) return display;
    }
    return std::nullopt;
}

// The environment variable overrides the table for anthropic only. An unknown provider, or one
// with an empty model list, gives an empty string rather than an error.
std::string default_model(std::string_view provider_key) {
    if (provider_key == "anthropic") {
        // An empty value counts as unset: an empty model name could never be sent.
        const char* value = std::getenv("RAVLO_ANTHROPIC_MODEL");
        if (value && *value) return value;
    }
    for (const auto& [key, models] : DEFAULT_MODELS) {
        if (key == provider_key && !models.empty()) return models.front();
    }
    return "";
}

namespace {

// Each word's first letter capital, the rest small (a letter after a cased letter is small).
std::string title_case(std::string_view text) {
    // Works on code points, not bytes, so that a letter of several bytes is cased whole. Any
    // uncased character restarts a word, digits and hyphens included: "my-ai2x" becomes "My-Ai2X",
    // because both the hyphen and the 2 clear previous_cased.
    std::u32string out;
    bool previous_cased = false;
    for (char32_t c : to_u32(text)) {
        const auto cp = static_cast<UChar32>(c);
        const bool cased = u_isULowercase(cp) || u_isUUppercase(cp) || u_istitle(cp);
        if (cased) {
            out.push_back(static_cast<char32_t>(previous_cased ? u_tolower(cp) : u_totitle(cp)));
        } else {
            out.push_back(c);
        }
        previous_cased = cased;
    }
    return to_utf8(out);
}

// Settings that are not an object, a missing key and a null value all give an empty string, so
// callers need one test for "not set". Other values go through as_text, so the setting need not be
// stored as a string.
std::string setting_text(const Json& settings, const char* key) {
    if (!settings.is_object()) return "";
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return "";
    return as_text(*it);
}

// An exact decimal: value = units / 10^scale.
struct Decimal {
    // 128 bits leave room for a token count times a price without overflow: the largest 64-bit
    // count times 2000 units is about 1.8e22, against a limit of about 1.7e38.
    __int128 units = 0;
    int scale = 0;
};

// Reads an optional sign, digits and a point; each digit after the point raises the scale. "20.00"
// gives units 2000 and scale 2. Characters are not checked, so the text must be a well-formed
// decimal, as the entries of the price table are.
Decimal parse_decimal(std::string_view text) {
    Decimal result;
    bool negative = false;
    bool after_point = false;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        result.units = result.units * 10 + (c - '0');
        if (after_point) ++result.scale;
    }
    if (negative) result.units = -result.units;
    return result;
}

// An exponent of zero or less gives 1. The largest power that fits the type is 10^38, so scales
// must stay below that.
__int128 power_of_ten(int exponent) {
    __int128 value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

// Divides with rounding half to even.
__int128 divide_half_even(__int128 numerator, __int128 denominator) {
    // Rounds on magnitudes and puts the sign back at the end, so negative values round like
    // positive ones. 251/100 has remainder 51 and goes up to 3; 250/100 is a tie and stays at the
    // even 2; 350/100 is a tie on the odd 3 and goes up to 4. The denominator must not be zero.
    const bool negative = (numerator < 0) != (denominator < 0);
    __int128 n = numerator < 0 ? -numerator : numerator;
    const __int128 d = denominator < 0 ? -denominator : denominator;
    __int128 q = n / d;
    const __int128 r = n % d;
    if (r * 2 > d || (r * 2 == d && q % 2 == 1)) ++q;
    return negative ? -q : q;
}

// Fixed-point text of units / 10^places.
std::string fixed_text(__int128 units, int places) {
    // Zeros are put in front until there is at least one digit before the point. With units 5 and
    // places 2, "5" grows to "005" and comes out as "0.05".
    const bool negative = units < 0;
    __int128 magnitude = negative ? -units : units;
    std::string digits;
    // The loop runs at least once so that zero still yields the digit 0.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude > 0);
    while (static_cast<int>(digits.size()) <= places) digits.insert(digits.begin(), '0');
    std::string text = digits.substr(0, digits.size() - places);
    if (places > 0) text += "." + digits.substr(digits.size() - places);
    return negative ? "-" + text : text;
}

// Points into the constant table, so the result stays valid while the program runs. Null means the
// model has no price, which both estimate functions report as no estimate.
const ModelPrice* model_price(std::string_view model) {
    auto it = ANTHROPIC_ESTIMATED_GBP_PER_MILLION.find(std::string(model));
    return it == ANTHROPIC_ESTIMATED_GBP_PER_MILLION.end() ? nullptr : &it->second;
}

}  // namespace

// ---- Provider state and estimates ------------------------------------------------

Json provider_status(const Json& settings) {
    std::string provider_key = setting_text(settings, "ai_provider");
    if (provider_key.empty()) provider_key = "anthropic";
    const auto display = provider_display_name(provider_key);
    std::string model = setting_text(settings, "ai_model");
    // An unsupported provider keeps a model named in the settings but gets no default one.
    if (model.empty()) model = display ? default_model(provider_key) : "";

    bool configured = false;
    std::string source = "Not configured";
    if (display) {
        // Credentials are looked up only for a supported provider; with any other, or with an
        // empty key, the state stays unconfigured and the source text keeps its initial value. The
        // key itself never enters the returned state, only where it came from.
        auto [key, key_source] = load_api_key(provider_key);
        if (!key.empty()) {
            configured = true;
            source = key_source;
        }
    }
    Json state = Json::object();
    // An unsupported provider has no display name, so its settings key is shown title-cased
    // instead.
    state["provider"] = display ? *display : title_case(provider_key);
    state["provider_key"] = provider_key;
    state["model"] = model;
    state["configured"] = configured;
    state["credential_source"] = source;
    state["price_table_version"] = PRICE_TABLE_VERSION;
    state["cost_label"] = "Estimated only - provider billing is authoritative";
    return state;
}

// Wraps the map in a JSON object so that both overloads follow the same rules for empty and
// missing settings.
Json provider_status(const std::map<std::string, std::string>& settings) {
    Json object = Json::object();
    for (const auto& [key, value] : settings) object[key] = value;
    return provider_status(object);
}

// The range is a flat 1 to 3 hundredths of a pound per example; the price table only decides
// whether there is an estimate. Seven examples give "0.07" and "0.21". The amounts are strings, to
// keep two decimals, and are null for a model without a price.
Json estimated_test_cost(std::int64_t example_count, std::string_view model) {
    Json result = Json::object();
    if (model_price(model)) {
        result["minimum_gbp"] = fixed_text(static_cast<__int128>(example_count) * 1, 2);
        result["maximum_gbp"] = fixed_text(static_cast<__int128>(example_count) * 3, 2);
        result["label"] = "Estimated range; provider billing is authoritative";
    } else {
        result["minimum_gbp"] = nullptr;
        result["maximum_gbp"] = nullptr;
        result["label"] = "Estimate unavailable";
    }
    return result;
}

// Computes in integers throughout, so no binary rounding enters. For claude-opus-4-5 with 1500
// input and 200 output units, the prices are 400 and 2000 at scale 2: 1500 * 400 + 200 * 2000 =
// 1000000, divided by 10^2 gives 10000 millionths, written as "0.010000".
std::optional<std::string> estimated_usage_cost(std::string_view model, std::int64_t input_units,
                                                std::int64_t output_units) {
    const ModelPrice* price = model_price(model);
    if (!price) return std::nullopt;
    const Decimal input_price = parse_decimal(price->input_gbp_per_million);
    const Decimal output_price = parse_decimal(price->output_gbp_per_million);
    const int scale = std::max(input_price.scale, output_price.scale);
    // Both prices must be on one scale before they are added, so the one with fewer decimals is
    // multiplied up. With prices "4.5" and "20.25" the scale is 2, and the input units 45 are
    // multiplied by 10 while the output units 2025 stay as they are.
    const __int128 numerator =
        static_cast<__int128>(input_units) * input_price.units * power_of_ten(scale - input_price.scale) +
        static_cast<__int128>(output_units) * output_price.units * power_of_ten(scale - output_price.scale);
    // numerator / 10^scale GBP per million units; in millionths of a GBP that is
    // numerator / 10^scale.
    return fixed_text(divide_half_even(numerator, power_of_ten(scale)), 6);
}

// ---- Transport settings ----------------------------------------------------------

namespace {

// Guards limits_override, which every provider in the process shares. Both accessors copy the
// whole struct under the lock, so a reader never sees half of an update.
std::mutex limits_mutex;
AiCallLimits limits_override;

// Picks the base address from an environment variable or the public default. A variable that is
// unset, or blank after trimming, leaves the default in place. The order of the clean-up steps
// matters: trailing slashes go first, so that a base ending in "/v1/" is seen to end in "/v1" when
// the version is stripped.
std::string base_url_from(const char* variable, const char* public_base, bool strip_version) {
    std::string base = public_base;
    if (const char* value = std::getenv(variable)) {
        std::string configured = trim(value);
        if (!configured.empty()) base = configured;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (strip_version && base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) {
        base.erase(base.size() - 3);
    }
    const bool https = base.rfind("https://", 0) == 0;
    // Plain HTTP is accepted for loopback only, because the request carries the API key and page
    // images, which would otherwise cross a network unencrypted.
    const bool loopback_http = base.rfind("http://", 0) == 0 && is_loopback_url(base);
    if (!https && !loopback_http) {
        // ai_transport_reason looks for the word "loopback" in this message to choose its own
        // wording, so the two must be changed together.
        throw HttpTransportError(HttpTransportError::Kind::Refused,
                                 "AI provider address must use HTTPS unless it is a loopback address");
    }
    return base;
}

}  // namespace

// The base is used without a version part, since anthropic_post appends "/v1/messages" itself.
std::string anthropic_base_url() {
    return base_url_from("ANTHROPIC_BASE_URL", "https://api.anthropic.com", false);
}

// A configured base is accepted with or without a final "/v1", which is stripped here.
std::string openai_base_url() {
    return base_url_from("OPENAI_BASE_URL", "https://api.openai.com", true);
}

// Replaces every limit at once: a member left empty in the new value goes back to its built-in
// default, not to the limit set before.
void set_ai_call_limits(const AiCallLimits& limits) {
    std::lock_guard lock(limits_mutex);
    limits_override = limits;
}

AiCallLimits ai_call_limits() {
    std::lock_guard lock(limits_mutex);
    return limits_override;
}

std::size_t effective_max_request_bytes() {
    return ai_call_limits().max_request_bytes.value_or(MAX_SHADOW_REQUEST_BYTES);
}

// A set override replaces the wanted time outright, whether it is shorter or longer; it is not a
// cap.
std::chrono::milliseconds effective_time_limit(std::chrono::milliseconds wanted) {
    return ai_call_limits().time_limit.value_or(wanted);
}

// The connect phase gets at most 10 seconds, so an unreachable host fails early even when the
// answer may take minutes. A wanted 180 seconds gives 10 to connect and 180 for reading and in
// total; an override of 4 seconds makes all three 4.
void set_provider_timeouts(HttpRequest& request, std::chrono::milliseconds wanted) {
    const auto limit = effective_time_limit(wanted);
    request.connect_timeout = std::min<std::chrono::milliseconds>(limit, 10s);
    request.read_timeout = limit;
    request.total_timeout = limit;
    request.max_response_bytes = MAX_AI_REPLY_BYTES;
}

// Turns an exception into a short phrase for a person, chosen by the kind of transport error and
// not by its text, except for refusals. Exceptions of another type get a general phrase, so any
// caught exception can be passed in.
std::string ai_transport_reason(const std::exception& error) {
    const auto* transport = dynamic_cast<const HttpTransportError*>(&error);
    if (!transport) return "the request could not be sent";
    switch (transport->kind()) {
        case HttpTransportError::Kind::NameNotFound: return "name not found";
        case HttpTransportError::Kind::Connect: return "connection refused";
        case HttpTransportError::Kind::Timeout: return "no answer in time";
        case HttpTransportError::Kind::Tls: return "secure connection failed";
        case HttpTransportError::Kind::TooLarge:
            return fmt::format("the reply is larger than {} MB", MAX_AI_REPLY_BYTES / (1024 * 1024));
        case HttpTransportError::Kind::Refused:
            if (std::string_view(transport->what()).find("loopback") != std::string_view::npos)
                return "plain HTTP to a non-loopback address refused";
            return transport->what();
        case HttpTransportError::Kind::Other: break;
    }
    return "the connection failed";
}

// ---- Shared pieces of the Anthropic clients --------------------------------------

namespace {

// Page images travel in the request body as Base64 text. They are held in the body as
// binary values and written straight as Base64 by request_body_text, because the JSON writer
// would otherwise escape the megabytes of Base64 text character by character, although
// no Base64 character ever needs escaping. The binary value's subtype says how the text
// begins: IMAGE_PLAIN the Base64 alone, IMAGE_JPEG_URL and IMAGE_PNG_URL a data address.
constexpr std::uint64_t IMAGE_PLAIN = 0;
constexpr std::uint64_t IMAGE_JPEG_URL = 1;
constexpr std::uint64_t IMAGE_PNG_URL = 2;

// Copies the image bytes into a binary value whose subtype is the kind. Such a value has to be
// written by request_body_text: the JSON library's own dump would write it as an object holding a
// list of numbers, not as Base64.
Json image_value(const std::string& image, std::uint64_t kind) {
    return Json::binary(std::vector<std::uint8_t>(image.begin(), image.end()), kind);
}

// Walks objects and arrays itself, because a binary value may sit at any depth and must not reach
// the library's writer. Other values are left to dump, and keys go through it too, so that they
// are escaped. The replace handler swaps invalid UTF-8 for the replacement character, where the
// default would throw on, say, a badly encoded field label.
void write_body(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
                out.push_back(':');
                write_body(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                write_body(out, item);
            }
            out.push_back(']');
            break;
        }
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            out.push_back('"');
            // IMAGE_PLAIN matches neither test, so its Base64 stands alone in the quotes, as the
            // Anthropic image source needs; the other two kinds form a complete data address for
            // the OpenAI body.
            if (bytes.has_subtype() && bytes.subtype() == IMAGE_JPEG_URL) out += "data:image/jpeg;base64,";
            if (bytes.has_subtype() && bytes.subtype() == IMAGE_PNG_URL) out += "data:image/png;base64,";
            base64_append(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            out.push_back('"');
            break;
        }
        default:
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string request_body_text(const Json& body) {
    std::string out;
    write_body(out, body);
    return out;
}

namespace {

// Used for prompt text only; the capitals mean the result is not valid JSON.
std::string bool_text(bool value) { return value ? "True" : "False"; }

// One decimal is always written, so 7 appears in the prompt as "7.0".
std::string percent_text(double value) { return fmt::format("{:.1f}", value); }

// The JSON library's own text (offsets, tokens) is no message for a person.
Json parse_reply_json(std::string_view text, const char* what) {
    try {
        return parse_json_text(text);
    } catch (const Json::exception&) {
        throw InputError(what);
    }
}

// Token counts are informative, so a missing, misplaced or non-integer count reads as 0 and never
// makes an otherwise good reply fail. A null reply is accepted as well. Both APIs name these
// members alike, so the OpenAI client uses this function too.
std::int64_t usage_member(const Json& reply, const char* name) {
    if (!reply.is_object()) return 0;
    auto usage = reply.find("usage");
    if (usage == reply.end() || !usage->is_object()) return 0;
    auto value = usage->find(name);
    if (value == usage->end() || !value->is_number_integer()) return 0;
    return value->get<std::int64_t>();
}

// Fence removal: the text between the first and the second fence of three backticks,
// without a leading "json" tag.
std::string strip_fence(const std::string& text) {
    // Text that does not start with a fence is returned untouched, so the caller trims first. For
    // a fenced block tagged json around {"a":1}, the opening fence is cut, then everything from
    // the closing one, then the tag, and trimming leaves {"a":1}. Without a closing fence the rest
    // of the text is kept.
    if (text.rfind("```", 0) != 0) return text;
    std::string inner = text.substr(3);
    const auto closing = inner.find("```");
    if (closing != std::string::npos) inner.erase(closing);
    if (inner.rfind("json", 0) == 0) inner.erase(0, 4);
    return trim(inner);
}

// What one reply yields: the JSON parsed out of the model's text, that text as it came apart from
// trimming, with any fence still on it, and the token counts from the enclosing reply.
struct AnthropicAnswer {
    Json answer;
    std::string raw_response;
    std::int64_t input_units = 0;
    std::int64_t output_units = 0;
};

// There are two layers of JSON here: the API's reply, and the answer the model wrote as text
// inside it. Text parts are joined in order and parts of other types are skipped. Each layer that
// fails to parse gets its own InputError message, so the error shows whether the service or the
// model's answer was at fault.
AnthropicAnswer read_anthropic_reply(const std::string& body) {
    const Json reply = parse_reply_json(body, "The provider reply is not valid JSON");
    if (!reply.is_object()) throw InputError("The provider reply is not a JSON object");
    std::string text;
    auto content = reply.find("content");
    if (content != reply.end() && !content->is_null()) {
        if (!content->is_array()) throw InputError("The provider reply content is not a list");
        for (const auto& item : *content) {
            if (!item.is_object()) continue;
            auto type = item.find("type");
            if (type == item.end() || *type != "text") continue;
            auto part = item.find("text");
            if (part == item.end() || !part->is_string()) {
                throw InputError("The provider reply holds a text part without text");
            }
            text += part->get<std::string>();
        }
    }
    AnthropicAnswer answer;
    answer.raw_response = trim(text);
    answer.answer = parse_reply_json(strip_fence(answer.raw_response), "The AI answer is not valid JSON");
    answer.input_units = usage_member(reply, "input_tokens");
    answer.output_units = usage_member(reply, "output_tokens");
    return answer;
}

// Sends one Messages API call and returns the reply body of a successful answer.
std::string anthropic_post(const std::string& api_key, std::string body, std::chrono::milliseconds time_limit,
                           bool read_error_message) {
    HttpResponse response;
    try {
        HttpRequest request;
        request.method = "POST";
        request.url = anthropic_base_url() + "/v1/messages";
        request.headers = {{"x-api-key", api_key},
                           {"anthropic-version", "2023-06-01"},
                           {"content-type", "application/json"}};
        request.body = std::move(body);
        set_provider_timeouts(request, time_limit);
        response = http_send(request);
    } catch (const RuntimeFailure& error) {
        throw RuntimeFailure("AI provider is unavailable: " + ai_transport_reason(error));
    }
    // Tested before the general status check so that a rate limit keeps its own exception type,
    // which callers can tell from other failures.
    if (response.status == 429) throw RateLimited("Provider rate limit reached");
    if (response.status < 200 || response.status >= 300) {
        // The extraction client asks for the provider's own error message, while the shadow client
        // passes false and reports the status only.
        if (read_error_message) {
            try {
                const Json error_body = parse_json_text(response.body);
                if (error_body.is_object() && error_body.contains("error") && error_body["error"].is_object()) {
                    const Json& message = error_body["error"].value("message", Json());
                    // A message that repeats the key is never passed on.
                    if (message.is_string() && !message.get<std::string>().empty() &&
                        message.get<std::string>().find(api_key) == std::string::npos) {
                        // This leaves the function although it is thrown inside the try, since the
                        // handler below catches only JSON errors. A body that cannot be read as
                        // JSON falls through to the plain status message.
                        throw RuntimeFailure(message.get<std::string>());
                    }
                }
            } catch (const Json::exception&) {
            }
        }
        throw RuntimeFailure(fmt::format("Provider returned {}", response.status));
    }
    // A member of a local object is not moved on return by itself; without the explicit move the
    // body would be copied.
    return std::move(response.body);
}

// Each image follows a text part giving its page number, which the model needs in order to fill
// source_page or page ranges: extraction may send only pages 1, 3 and 7, and those are the numbers
// shown. The prompt comes last, after all pages.
Json anthropic_body(std::string_view model, int max_tokens, const std::vector<RenderedPage>& pages,
                    std::string_view media_type, std::string_view prompt) {
    Json content = Json::array();
    for (const auto& page : pages) {
        content.push_back(Json{{"type", "text"}, {"text", fmt::format("Page {}", page.page)}});
        Json source = Json::object();
        source["type"] = "base64";
        source["media_type"] = media_type;
        source["data"] = image_value(page.image, IMAGE_PLAIN);
        content.push_back(Json{{"type", "image"}, {"source", std::move(source)}});
    }
    content.push_back(Json{{"type", "text"}, {"text", prompt}});
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    Json body = Json::object();
    body["model"] = model;
    body["max_tokens"] = max_tokens;
    body["messages"] = Json::array({std::move(message)});
    return body;
}

// Called from the constructors, so a missing key shows up as ProviderUnavailable when the provider
// is created, and no provider object exists without a key.
std::string load_key_or_fail(std::string_view provider_key, const std::string& missing_key_message) {
    auto [key, source] = load_api_key(provider_key);
    (void)source;
    if (key.empty()) throw ProviderUnavailable(missing_key_message);
    return key;
}

fs::path resolved_root(const fs::path& root) { return resolve_path(fs::absolute(root)); }

// True when the path, made absolute with links resolved, lies inside the root.
bool lies_inside(const fs::path& path, const fs::path& root) {
    // An empty path names no file, so it is turned away before being made absolute.
    if (path.empty()) return false;
    // The root must already be resolved, which resolved_root does once in the constructors.
    // Resolving the path here as well means that a link inside the root which points elsewhere
    // counts as outside.
    return is_inside(resolve_path(fs::absolute(path)), root);
}

}  // namespace

// ---- AnthropicExtractionProvider -------------------------------------------------

AnthropicExtractionProvider::AnthropicExtractionProvider(std::string model, const fs::path& sample_root)
    : AnthropicExtractionProvider(std::move(model), sample_root, "anthropic",
                                  "Anthropic API access is not configured on the Ravlo Host.") {}

// Lets a derived client name its own credential and its own message for a missing key while
// sharing the rest of the set-up.
AnthropicExtractionProvider::AnthropicExtractionProvider(std::string model, const fs::path& sample_root,
                                                         std::string_view provider_key,
                                                         const std::string& missing_key_message)
    : model_(std::move(model)), sample_root_(resolved_root(sample_root)) {
    api_key_ = load_key_or_fail(provider_key, missing_key_message);
}

// Sends the pages where this example has a zone, plus the first and the last page. The set removes
// duplicates and sorts: a 5-page example with zones on pages 5 and 3 gives 1, 3, 5, and a one-page
// example gives just 1.
std::vector<int> AnthropicExtractionProvider::pages_to_send(const ProcessingProfileDraft& draft,
                                                            const ExampleDocument& example) {
    std::set<int> pages;
    for (const auto& zone : draft.zones) {
        if (zone.example_name == example.name) pages.insert(static_cast<int>(zone.page_number));
    }
    pages.insert(1);
    pages.insert(static_cast<int>(example.page_count));
    return {pages.begin(), pages.end()};
}

std::vector<RenderedPage> AnthropicExtractionProvider::render_pages(const ProcessingProfileDraft& draft,
                                                                    const ExampleDocument& example) const {
    const fs::path path(example.file_path);
    // Checked before the file is opened, so that an example record cannot cause a file outside the
    // sample folder to be rendered and sent.
    if (!lies_inside(path, sample_root_)) throw InputError("Example PDF is outside protected Ravlo storage.");
    const auto pages = pages_to_send(draft, example);
    const auto images = pdf_render_pages_png(resolve_path(fs::absolute(path)), pages, 1.5);
    std::vector<RenderedPage> rendered;
    // Images come back in the order of the requested pages, so they are paired by index; the
    // double bound keeps the loop within both lists.
    for (std::size_t i = 0; i < pages.size() && i < images.size(); ++i) rendered.push_back({pages[i], images[i]});
    return rendered;
}

// Writes one line per field with the zones drawn for it on this example as hints; zones of other
// examples are left out, because their positions belong to other scans. A field without a zone or
// guidance says so in words. The key list at the end is what the answer's members are expected to
// be named.
std::string AnthropicExtractionProvider::prompt(const ProcessingProfileDraft& draft, const ExampleDocument& example) {
    std::string text =
        "Extract the configured fields from this scanned document. Preferred areas are hints only: inspect "
        "surrounding context and the full supplied pages whenever necessary. Never invent a value.\n";
    std::vector<std::string> lines;
    std::vector<std::string> keys;
    for (const auto& field : draft.fields) {
        std::vector<std::string> hints;
        for (const auto& zone : draft.zones) {
            if (zone.example_name != example.name || zone.field_key != field.key) continue;
            hints.push_back(fmt::format("page {}, left {}%, top {}%, width {}%, height {}%", zone.page_number,
                                        percent_text(zone.left_percent), percent_text(zone.top_percent),
                                        percent_text(zone.width_percent), percent_text(zone.height_percent)));
        }
        lines.push_back("- " + field.key + ": " + field.label + "; type=" + field.value_type +
                        "; required=" + bool_text(field.required) +
                        "; guidance=" + (field.guidance.empty() ? std::string("none") : field.guidance) +
                        "; preferred areas=" + (hints.empty() ? std::string("no preferred zone") : join(hints, ", ")));
        keys.push_back(field.key);
    }
    text += join(lines, "\n");
    text += "\nRespond only with one JSON object using these keys: ";
    text += join(keys, ", ");
    text +=
        ". Each value must be an object: {\"raw\": string or null, \"cleaned\": string or null, \"confidence\": "
        "number from 0 to 1, \"source_page\": page number or null}.";
    return text;
}

ProviderResult AnthropicExtractionProvider::extract(const ProcessingProfileDraft& draft,
                                                    const ExampleDocument& example) {
    const auto pages = render_pages(draft, example);
    const Json body = anthropic_body(model_, 1000, pages, "image/png", prompt(draft, example));
    const std::string reply = anthropic_post(api_key_, request_body_text(body), 180s, true);
    AnthropicAnswer answer = read_anthropic_reply(reply);
    if (!answer.answer.is_object()) throw InputError("The provider answer is not a JSON object");
    ProviderResult result;
    for (auto& [key, value] : answer.answer.items()) {
        // A null for a whole field is taken as "nothing found" and stored as an empty object, so
        // each stored field is an object. Any other kind of value fails the whole extraction.
        if (value.is_null()) {
            result.fields[key] = Json::object();
        } else if (value.is_object()) {
            result.fields[key] = value;
        } else {
            throw InputError("The provider answer for field " + key + " is not an object");
        }
    }
    result.input_units = answer.input_units;
    result.output_units = answer.output_units;
    // Moved out last, since the loop above still reads from the same answer.
    result.raw_response = std::move(answer.raw_response);
    return result;
}

// ---- AnthropicShadowProvider -----------------------------------------------------

AnthropicShadowProvider::AnthropicShadowProvider(std::string model, const fs::path& scanned_root)
    : AnthropicShadowProvider(std::move(model), scanned_root, "anthropic",
                              "Anthropic API access is not configured on the Ravlo Host.") {}

AnthropicShadowProvider::AnthropicShadowProvider(std::string model, const fs::path& scanned_root,
                                                 std::string_view provider_key,
                                                 const std::string& missing_key_message)
    : model_(std::move(model)), scanned_root_(resolved_root(scanned_root)) {
    api_key_ = load_key_or_fail(provider_key, missing_key_message);
}

std::vector<RenderedPage> AnthropicShadowProvider::render_pages(const fs::path& bundle, double zoom,
                                                                int quality) const {
    const int page_count = pdf_page_count(bundle);
    // The limit is tested on the page count alone, before the costly rendering starts.
    if (page_count > MAX_SHADOW_PAGES) {
        throw InputError(fmt::format("Shadow scan currently supports Bundles up to {} pages.", MAX_SHADOW_PAGES));
    }
    std::vector<int> pages;
    for (int page = 1; page <= page_count; ++page) pages.push_back(page);
    const auto images = pdf_render_pages_jpeg(bundle, pages, zoom, quality);
    std::vector<RenderedPage> rendered;
    for (std::size_t i = 0; i < pages.size() && i < images.size(); ++i) rendered.push_back({pages[i], images[i]});
    return rendered;
}

// Builds the shadow prompt from the draft's roles and fields. The confirmed flag swaps the long
// splitting rules for an order to return one Set over the whole page range, so a body built with
// one value of the flag must not be used for the other.
std::string AnthropicShadowProvider::prompt(const ProcessingProfileDraft& draft, bool confirmed_single_set,
                                            int page_count) {
    const std::string& start = draft.bundle_set_rules.start_document_type;
    const std::string& end = draft.bundle_set_rules.end_document_type;
    std::string text =
        "This is one complete scanned Bundle which may contain one or more Sets. A Set normally begins with the "
        "configured start document and ends with the configured end document. Keep every page and never invent "
        "values. Start type: " +
        start + ". End type: " + end + ".\nConfigured document roles:\n";

    // Pointers are sorted instead of the rules, which leaves the caller's draft in its order and
    // copies no rule. The sort is stable, so types with equal sort_order stay in draft order and
    // the same draft always gives the same prompt.
    std::vector<const DocumentTypeRule*> types;
    for (const auto& type : draft.document_types) types.push_back(&type);
    std::stable_sort(types.begin(), types.end(),
                     [](const DocumentTypeRule* a, const DocumentTypeRule* b) { return a->sort_order < b->sort_order; });
    std::vector<std::string> lines;
    for (const auto* type : types) {
        lines.push_back("- " + type->label + " (" + type->key + "): " + type->set_role +
                        "; required=" + bool_text(type->required) + "; may_repeat=" + bool_text(type->may_repeat));
    }
    text += join(lines, "\n") + "\n";

    if (confirmed_single_set) {
        text += fmt::format(
            "A Ravlo user has manually confirmed that this entire PDF is exactly one Set. Return exactly one Set "
            "with start_page 1 and end_page {}. Do not split it. ",
            page_count);
    } else {
        text +=
            "Identify every Set using continuous page ranges. Every Bundle page must appear exactly once, in page "
            "order, with no gaps or overlaps. Apply every configured document role below. Each Set must be led by "
            "its starts_set document when that document type appears in the Bundle. inside_set and keep_with_set "
            "documents are supporting pages and must never become standalone Sets. Attach supporting pages to the "
            "nearest compatible " +
            start +
            "-led Set, including supporting pages that appear after an ends_set document but before the next "
            "starts_set document. An ends_set document is boundary evidence; it is not permission to separate "
            "later supporting pages from their " +
            start + ". Do not return a Set containing only supporting documents. ";
    }

    text += "Extract these fields for every Set:\n";
    lines.clear();
    for (const auto& field : draft.fields) {
        lines.push_back("- " + field.key + ": " + field.label + "; required=" + bool_text(field.required) +
                        "; guidance=" + (field.guidance.empty() ? std::string("none") : field.guidance));
    }
    text += join(lines, "\n");
    // Doubled braces are how fmt writes a single brace, so the model sees an ordinary JSON sample.
    // The sample's end_page is the real page count for a confirmed single Set, and otherwise 2,
    // merely as an illustration.
    text += fmt::format(
        "\nRespond only as JSON: {{\"sets\":[{{\"start_page\":1,\"end_page\":{},\"fields\":{{\"field_key\":{{\"raw\":"
        "null,\"cleaned\":null,\"confidence\":0.0,\"source_page\":null}}}}}}]}}. Use every configured field key.",
        confirmed_single_set ? page_count : 2);
    return text;
}

std::string AnthropicShadowProvider::build_payload(const ProcessingProfileDraft& draft,
                                                   const std::vector<RenderedPage>& pages,
                                                   bool confirmed_single_set) const {
    const std::string text = prompt(draft, confirmed_single_set, static_cast<int>(pages.size()));
    return request_body_text(anthropic_body(model_, 2500, pages, "image/jpeg", text));
}

// Makes the complete body and keeps it within the size limit. The limit is compared with the
// finished text, in which Base64 makes the images a third larger; a body of exactly the limit
// passes. The marker is tested once, so both attempts use the same prompt, and confirmed_out tells
// the caller which answer the body was built on.
std::string AnthropicShadowProvider::prepared_body(const ProcessingProfileDraft& draft, const fs::path& bundle,
                                                   bool* confirmed_out) const {
    if (!lies_inside(bundle, scanned_root_)) throw InputError("Shadow PDF is outside the configured scanned folder.");
    const fs::path path = resolve_path(fs::absolute(bundle));
    const bool confirmed = path_exists(manual_set_marker(path));
    if (confirmed_out) *confirmed_out = confirmed;
    const std::size_t limit = effective_max_request_bytes();
    std::string body = build_payload(draft, render_pages(path, 1.15, 82), confirmed);
    if (body.size() > limit) {
        // The second attempt renders again from the PDF at a lower zoom and quality. Going from
        // 1.15 to 0.9 leaves about 61% of the pixels, since 0.9/1.15 squared is 0.61. There is no
        // third attempt.
        body = build_payload(draft, render_pages(path, 0.9, 65), confirmed);
        if (body.size() > limit) {
            throw InputError("This Bundle remains too large for one safe AI request after compression.");
        }
    }
    return body;
}

namespace {

// What a file's status says of its bytes: the same stamp before and after a reading, and
// again when the reading is used, means no writer touched the file in between (a write
// moves the change time, which no program can set back).
struct BundleStamp {
    // Device and inode together tell apart a file that was replaced under the same name, even if
    // its size and times were to match.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const BundleStamp&) const = default;
};

// Gives nothing for a path that is missing, unreadable to stat or not a regular file. Times are
// joined into nanoseconds, so 2 s and 5 ns become 2000000005, and two writes within one second can
// still be told apart.
std::optional<BundleStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return BundleStamp{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

// A request made ahead: the file's stamp before the reading, and the body, the marker
// test's answer and the stamp after it, once the thread is done.
struct AnthropicShadowProvider::Ahead {
    struct Made {
        std::string body;
        bool confirmed = false;
        std::optional<BundleStamp> after;
    };
    // An own copy, because the thread reads it through a pointer after prepare_ahead has returned
    // and the caller's draft may be gone.
    ProcessingProfileDraft draft;
    fs::path bundle;
    std::optional<BundleStamp> before;
    // Must stay the last member: members are destroyed in reverse order, so the wait ends before
    // the draft the thread reads is destroyed.
    std::future<Made> made;  // its destructor waits for the thread
};

// The thread uses this object, so the destructor has to wait for it before the members go.
AnthropicShadowProvider::~AnthropicShadowProvider() { drop_ahead(); }

// Can block until a running preparation is done, as a started rendering is not cancelled.
void AnthropicShadowProvider::drop_ahead() noexcept { ahead_.reset(); }

// Starts making the body for a call expected soon. At most one preparation exists at a time, and a
// new one first waits for the old. It reports no failure: without a stamp or a thread nothing is
// kept, and request_body makes the body itself.
void AnthropicShadowProvider::prepare_ahead(const ProcessingProfileDraft& draft, const fs::path& bundle) {
    ahead_.reset();
    auto ahead = std::make_unique<Ahead>();
    ahead->draft = draft;
    ahead->bundle = bundle;
    // Taken before the thread starts, so that a write at any moment of the rendering makes this
    // stamp differ from the one taken after it.
    ahead->before = file_stamp(bundle);
    if (!ahead->before) return;
    try {
        // The captured draft pointer leads into the heap-allocated Ahead, so it stays valid when
        // the owning pointer is moved. An exception in the thread is held by the future and comes
        // out at get(). The object's members that prepared_body reads must not be changed while
        // this runs.
        ahead->made = std::async(std::launch::async, [this, draft = &ahead->draft, bundle] {
            Ahead::Made made;
            made.body = prepared_body(*draft, bundle, &made.confirmed);
            made.after = file_stamp(bundle);
            return made;
        });
    } catch (const std::system_error&) {
        return;  // no thread to be had: the request is made when it is wanted
    }
    ahead_ = std::move(ahead);
}

std::string AnthropicShadowProvider::request_body(const ProcessingProfileDraft& draft, const fs::path& bundle) {
    // Taking it out of the member means that a prepared body is used at most once, whether or not
    // it fits.
    std::unique_ptr<Ahead> ahead = std::move(ahead_);
    if (ahead && ahead->bundle == bundle && ahead->draft == draft) {
        try {
            Ahead::Made made = ahead->made.get();
            // The marker is a separate file, so it can appear or vanish without changing the
            // Bundle's stamp; it is tested again because the prompt depends on it.
            const bool confirmed = path_exists(manual_set_marker(resolve_path(fs::absolute(bundle))));
            // Three stamps must agree: before the rendering, after it, and now. A missing "after"
            // stamp is refused first. A write during the rendering breaks the first equality, and
            // a write between preparation and use breaks the second.
            if (made.after && made.after == ahead->before && made.after == file_stamp(bundle) &&
                made.confirmed == confirmed)
                return std::move(made.body);
        } catch (const std::exception&) {
            // Made again below, so that its error comes where the call is made.
        }
    }
    // Waits for a preparation that did not match before rendering again, so the two never run side
    // by side.
    ahead.reset();
    return prepared_body(draft, bundle);
}

ShadowProviderResult AnthropicShadowProvider::analyze(const ProcessingProfileDraft& draft, const fs::path& bundle) {
    std::string body = request_body(draft, bundle);
    // Cleared just before sending, so that a call that gets no reply does not leave the counts of
    // an earlier one.
    last_reply_units_.reset();
    const std::string reply = anthropic_post(api_key_, std::move(body), 240s, false);
    {
        // The counts are recorded before the answer is checked, because the tokens are spent even
        // if a check below throws. A reply that is not JSON leaves outer null, which usage_member
        // reads as 0 and 0.
        Json outer;
        try {
            outer = parse_json_text(reply);
        } catch (const Json::exception&) {
        }
        last_reply_units_.emplace(usage_member(outer, "input_tokens"), usage_member(outer, "output_tokens"));
    }
    AnthropicAnswer answer = read_anthropic_reply(reply);
    if (!answer.answer.is_object()) throw InputError("The provider answer is not a JSON object");
    ShadowProviderResult result;
    auto sets = answer.answer.find("sets");
    // A missing or null member is not an error here and leaves the result's sets as constructed;
    // any other value that is not a list is refused.
    if (sets != answer.answer.end() && !sets->is_null()) {
        if (!sets->is_array()) throw InputError("The provider answer member sets is not a list");
        result.sets = *sets;
    }
    result.input_units = answer.input_units;
    result.output_units = answer.output_units;
    result.raw_response = std::move(answer.raw_response);
    return result;
}

// ---- OpenAI schemas and payload --------------------------------------------------

Json object_schema(const Json& properties) {
    // Strict schemas need every property listed as required and no others allowed, so the list is
    // derived from the properties themselves. A value that may be absent is therefore given a
    // nullable type instead of being left out of the list.
    Json required = Json::array();
    for (const auto& item : properties.items()) required.push_back(item.key());
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = properties;
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
}

// Keep in step with check_fields, which demands the same four members with the same types and the
// same 0 to 1 range.
Json field_schema() {
    Json properties = Json::object();
    properties["raw"] = Json{{"type", Json::array({"string", "null"})}};
    properties["cleaned"] = Json{{"type", Json::array({"string", "null"})}};
    Json confidence = Json::object();
    confidence["type"] = "number";
    confidence["minimum"] = 0;
    confidence["maximum"] = 1;
    properties["confidence"] = std::move(confidence);
    properties["source_page"] = Json{{"type", Json::array({"integer", "null"})}};
    return object_schema(properties);
}

Json fields_schema(const ProcessingProfileDraft& draft) {
    Json properties = Json::object();
    const Json field = field_schema();
    for (const auto& rule : draft.fields) properties[rule.key] = field;
    return object_schema(properties);
}

// The list of Sets is wrapped in an object because a strict schema must have an object at its top.
// Each Set holds its two page numbers and one entry per configured field.
Json bundle_answer_schema(const ProcessingProfileDraft& draft) {
    Json set_properties = Json::object();
    set_properties["start_page"] = Json{{"type", "integer"}};
    set_properties["end_page"] = Json{{"type", "integer"}};
    set_properties["fields"] = fields_schema(draft);
    Json sets = Json::object();
    sets["type"] = "array";
    sets["items"] = object_schema(set_properties);
    Json properties = Json::object();
    properties["sets"] = std::move(sets);
    return object_schema(properties);
}

Json openai_payload(std::string_view model, const std::vector<RenderedPage>& pages, std::string_view media_type,
                    std::string_view prompt, const Json& schema) {
    Json content = Json::array();
    for (const auto& page : pages) {
        content.push_back(Json{{"type", "input_text"}, {"text", fmt::format("Page {}", page.page)}});
        Json image = Json::object();
        image["type"] = "input_image";
        image["detail"] = "high";
        // Only the exact type "image/png" gets the PNG prefix; anything else is labelled as JPEG,
        // so a new image format needs a kind of its own.
        image["image_url"] = media_type == "image/png" ? image_value(page.image, IMAGE_PNG_URL)
                                                       : image_value(page.image, IMAGE_JPEG_URL);
        content.push_back(std::move(image));
    }
    content.push_back(Json{{"type", "input_text"}, {"text", prompt}});
    Json item = Json::object();
    item["role"] = "user";
    item["content"] = std::move(content);
    Json format = Json::object();
    format["type"] = "json_schema";
    format["name"] = "ravlo_document";
    format["strict"] = true;
    format["schema"] = schema;
    Json body = Json::object();
    body["model"] = model;
    // Asks the service not to keep the response for later retrieval.
    body["store"] = false;
    body["max_output_tokens"] = 16384;
    body["input"] = Json::array({std::move(item)});
    body["text"] = Json{{"format", std::move(format)}};
    return body;
}

// Checks the reply again although the schema was sent with the request, so nothing ill-formed
// reaches a result. Fields must be an object with exactly the draft's keys, neither fewer nor
// more, and each value must have exactly the four known members: one with raw, cleaned and
// confidence but no source_page is refused. A null argument fails at the first test.
void check_fields(const Json& fields, const ProcessingProfileDraft& draft) {
    std::set<std::string> expected;
    for (const auto& rule : draft.fields) expected.insert(rule.key);
    std::set<std::string> given;
    if (fields.is_object()) {
        for (const auto& item : fields.items()) given.insert(item.key());
    }
    if (!fields.is_object() || given != expected) {
        throw InputError("OpenAI returned missing or unexpected fields; review the document manually.");
    }
    static const std::set<std::string> members = {"raw", "cleaned", "confidence", "source_page"};
    const InputError invalid("OpenAI returned invalid field values; review the document manually.");
    for (const auto& item : fields.items()) {
        const Json& value = item.value();
        if (!value.is_object()) throw invalid;
        std::set<std::string> keys;
        for (const auto& member : value.items()) keys.insert(member.key());
        if (keys != members) throw invalid;
        for (const char* text_member : {"raw", "cleaned"}) {
            const Json& member = value.at(text_member);
            if (!member.is_null() && !member.is_string()) throw invalid;
        }
        const Json& confidence = value.at("confidence");
        if (!confidence.is_number()) throw invalid;
        const double number = confidence.get<double>();
        // Written as a negated range test so that NaN, for which every comparison is false, is
        // refused as well.
        if (!(number >= 0.0 && number <= 1.0)) throw invalid;
        const Json& page = value.at("source_page");
        if (!page.is_null() && !page.is_number_integer()) throw invalid;
    }
}

// ---- OpenAI clients --------------------------------------------------------------

OpenAIExtractionProvider::OpenAIExtractionProvider(std::string model, const fs::path& sample_root)
    : AnthropicExtractionProvider(std::move(model), sample_root, "openai",
                                  "OpenAI API access is not configured on the Ravlo Host.") {}

ProviderResult OpenAIExtractionProvider::extract(const ProcessingProfileDraft& draft, const ExampleDocument& example) {
    const auto pages = render_pages(draft, example);
    const std::string body =
        request_body_text(openai_payload(model(), pages, "image/png", prompt(draft, example), fields_schema(draft)));
    // Tested before sending, so an oversized example costs no call. Unlike the shadow path, there
    // is no second rendering at a lower quality.
    if (body.size() > effective_max_request_bytes()) {
        throw InputError("This example exceeds the guarded AI request size.");
    }
    const Json reply = request_json("responses", api_key(), body, 240s);
    OpenAIAnswer answer = response_json(reply);
    // Has to come before the move below, which takes the answer away.
    check_fields(answer.answer, draft);
    ProviderResult result;
    result.fields = std::move(answer.answer);
    result.input_units = answer.input_units;
    result.output_units = answer.output_units;
    result.raw_response = std::move(answer.text);
    return result;
}

OpenAIShadowProvider::OpenAIShadowProvider(std::string model, const fs::path& scanned_root)
    : AnthropicShadowProvider(std::move(model), scanned_root, "openai",
                              "OpenAI API access is not configured on the Ravlo Host.") {}

// Same prompt as the base class, but in the OpenAI body with a schema built from this draft, so
// the answer's shape is fixed by the schema as well as asked for in words.
std::string OpenAIShadowProvider::build_payload(const ProcessingProfileDraft& draft,
                                                const std::vector<RenderedPage>& pages,
                                                bool confirmed_single_set) const {
    const std::string text = prompt(draft, confirmed_single_set, static_cast<int>(pages.size()));
    return request_body_text(openai_payload(model(), pages, "image/jpeg", text, bundle_answer_schema(draft)));
}

ShadowProviderResult OpenAIShadowProvider::analyze(const ProcessingProfileDraft& draft, const fs::path& bundle) {
    const std::string body = request_body(draft, bundle);
    last_reply_units_.reset();
    const Json reply = request_json("responses", api_key(), body, 240s);
    // Recorded before response_json and the checks below, any of which may throw, so the tokens
    // used are known even for a refused answer.
    last_reply_units_.emplace(usage_member(reply, "input_tokens"), usage_member(reply, "output_tokens"));
    OpenAIAnswer answer = response_json(reply);
    // The conditional yields a temporary that the reference keeps alive to the end of the
    // function. A missing member becomes null, which the array test then refuses together with an
    // empty list.
    const Json& sets = answer.answer.contains("sets") ? answer.answer.at("sets") : Json();
    if (!sets.is_array() || sets.empty()) {
        throw InputError("OpenAI returned no valid Sets; review the Bundle manually.");
    }
    for (const auto& set : sets) {
        // The tests run left to right, so at() is reached only once the value is known to be an
        // object with both members.
        const bool bounded = set.is_object() && set.contains("start_page") && set.contains("end_page") &&
                             set.at("start_page").is_number_integer() && set.at("end_page").is_number_integer();
        if (!bounded) throw InputError("OpenAI returned invalid page boundaries.");
        // Missing fields are passed on as null, so check_fields reports them with its own message.
        // One bad Set rejects the whole answer, as the result is filled only after the loop.
        check_fields(set.contains("fields") ? set.at("fields") : Json(), draft);
    }
    ShadowProviderResult result;
    result.sets = sets;
    result.input_units = answer.input_units;
    result.output_units = answer.output_units;
    result.raw_response = std::move(answer.text);
    return result;
}

}  // namespace ravlo
