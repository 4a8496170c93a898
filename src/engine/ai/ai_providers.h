#pragma once
// The AI provider layer: the provider vocabulary, the price table and cost estimates,
// the provider state, the two client interfaces (field extraction of one example PDF,
// analysis of one whole Bundle) and the clients of the Anthropic Messages API and the
// OpenAI Responses API. No client writes anything: each call reads one PDF, sends one
// request and returns a record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/profiles/processing_profiles.h"
#include "support/errors.h"
#include "support/text.h"

namespace ravlo {

struct HttpRequest;

// ---- Vocabulary ------------------------------------------------------------------

// Provider key to display name, in offering order.
extern const std::vector<std::pair<std::string, std::string>> SUPPORTED_PROVIDERS;
// Provider key to offered model names; the first is the default.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> DEFAULT_MODELS;

// Display name of a supported provider key; nullopt for any other key.
std::optional<std::string> provider_display_name(std::string_view provider_key);

// The default model of a provider key ("" for an unsupported key). For "anthropic" a
// non-empty RAVLO_ANTHROPIC_MODEL replaces it.
std::string default_model(std::string_view provider_key);

// ---- Price table and limits ------------------------------------------------------

inline constexpr const char* PRICE_TABLE_VERSION = "ravlo-estimate-2026-08-17";

// GBP per million input units and per million output units, as exact decimal texts.
struct ModelPrice {
    std::string input_gbp_per_million;
    std::string output_gbp_per_million;
    bool operator==(const ModelPrice&) const = default;
};
extern const std::map<std::string, ModelPrice> ANTHROPIC_ESTIMATED_GBP_PER_MILLION;

inline constexpr int MAX_SHADOW_PAGES = 100;
inline constexpr std::size_t MAX_SHADOW_REQUEST_BYTES = 31457280;  // 30 MiB of encoded JSON
// The largest reply body taken from a provider: an answer is a few kilobytes of JSON.
inline constexpr std::size_t MAX_AI_REPLY_BYTES = 16777216;  // 16 MiB

// ---- Records ---------------------------------------------------------------------

// One extraction call. `fields` is a JSON object: field key to a field result object
// (members raw, cleaned, confidence, source_page).
struct ProviderResult {
    Json fields = Json::object();
    std::int64_t input_units = 0;
    std::int64_t output_units = 0;
    std::string raw_response;
    bool operator==(const ProviderResult&) const = default;
};

// One Bundle analysis call. `sets` is a JSON array of proposed Sets, each an object with
// start_page, end_page and fields, in the provider's order.
struct ShadowProviderResult {
    Json sets = Json::array();
    std::int64_t input_units = 0;
    std::int64_t output_units = 0;
    std::string raw_response;
    bool operator==(const ShadowProviderResult&) const = default;
};

// ---- Errors ----------------------------------------------------------------------

// The provider cannot be used at all (unsupported key, no API key, no PDF rendering).
class ProviderUnavailable : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// ---- Interfaces ------------------------------------------------------------------

class ExtractionProvider {
public:
    virtual ~ExtractionProvider() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    virtual ProviderResult extract(const ProcessingProfileDraft& draft, const ExampleDocument& example) = 0;
};

class ShadowProvider {
public:
    virtual ~ShadowProvider() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
    virtual ShadowProviderResult analyze(const ProcessingProfileDraft& draft,
                                         const std::filesystem::path& bundle) = 0;
    // A hint that `bundle` is asked about next: the provider may make its request (render
    // the pages, build the body) meanwhile, on a thread of its own, while the caller goes
    // on with other work. analyze() uses that work only when the file is unchanged since
    // it began; otherwise, and after any failure of it, the request is made afresh.
    virtual void prepare_ahead(const ProcessingProfileDraft&, const std::filesystem::path&) {}

    // The (input, output) units that the reply of the last analyze() reported, set as soon as
    // a reply arrived: a reply that then proves unusable is paid for all the same. nullopt
    // when the last call got no reply.
    const std::optional<std::pair<std::int64_t, std::int64_t>>& last_reply_units() const { return last_reply_units_; }

protected:
    std::optional<std::pair<std::int64_t, std::int64_t>> last_reply_units_;
};

// ---- Provider state and estimates ------------------------------------------------

// The provider state of the settings (ai_provider, ai_model): provider, provider_key,
// model, configured, credential_source, price_table_version, cost_label. Never holds a key.
Json provider_status(const Json& settings = Json::object());
Json provider_status(const std::map<std::string, std::string>& settings);

// {minimum_gbp, maximum_gbp, label}: 0.01 and 0.03 GBP per example for a priced model,
// texts with two decimal places; nulls and "Estimate unavailable" for any other model.
Json estimated_test_cost(std::int64_t example_count, std::string_view model);

// Six-decimal GBP text of the units at the model's price; nullopt for an unpriced model.
std::optional<std::string> estimated_usage_cost(std::string_view model, std::int64_t input_units,
                                                std::int64_t output_units);

// ---- Transport settings ----------------------------------------------------------

// Base address of a provider API (scheme, host, port, no trailing slash): the
// environment variable ANTHROPIC_BASE_URL / OPENAI_BASE_URL when set, else the public
// endpoint. A plain http:// base is accepted only for a loopback host; any other base
// raises HttpTransportError (Refused) before anything is sent.
std::string anthropic_base_url();
std::string openai_base_url();

// Test hooks for every provider call of this process: a smaller request body limit and a
// shorter time limit. Empty members keep the real values.
struct AiCallLimits {
    std::optional<std::size_t> max_request_bytes;
    std::optional<std::chrono::milliseconds> time_limit;
};
void set_ai_call_limits(const AiCallLimits& limits);
AiCallLimits ai_call_limits();
std::size_t effective_max_request_bytes();
std::chrono::milliseconds effective_time_limit(std::chrono::milliseconds wanted);
// Sets a provider call's timeouts: the whole call within effective_time_limit(wanted), the
// connection within 10 seconds of it at the most.
// Also caps the reply at MAX_AI_REPLY_BYTES.
void set_provider_timeouts(HttpRequest& request, std::chrono::milliseconds wanted);
// What went wrong on the way to a provider, in a few words: "connection refused", "name
// not found", "plain HTTP to a non-loopback address refused", "no answer in time", ...
std::string ai_transport_reason(const std::exception& error);

// One rendered page: its number (from 1) and the encoded image bytes.
struct RenderedPage {
    int page = 0;
    std::string image;
    bool operator==(const RenderedPage&) const = default;
};

// ---- Anthropic clients -----------------------------------------------------------

class AnthropicExtractionProvider : public ExtractionProvider {
public:
    // Raises ProviderUnavailable "Anthropic API access is not configured on the Ravlo Host."
    // without a key for "anthropic".
    AnthropicExtractionProvider(std::string model, const std::filesystem::path& sample_root);

    std::string name() const override { return "Anthropic"; }
    std::string model() const override { return model_; }
    const std::filesystem::path& sample_root() const { return sample_root_; }
    ProviderResult extract(const ProcessingProfileDraft& draft, const ExampleDocument& example) override;

    // Pages of the example to send (zone pages, page 1 and the last page, ascending).
    static std::vector<int> pages_to_send(const ProcessingProfileDraft& draft, const ExampleDocument& example);
    // PNG images of those pages at zoom 1.5; the example must lie inside the sample root.
    std::vector<RenderedPage> render_pages(const ProcessingProfileDraft& draft, const ExampleDocument& example) const;
    // The extraction prompt for the example.
    static std::string prompt(const ProcessingProfileDraft& draft, const ExampleDocument& example);

protected:
    AnthropicExtractionProvider(std::string model, const std::filesystem::path& sample_root,
                                std::string_view provider_key, const std::string& missing_key_message);
    const std::string& api_key() const { return api_key_; }

private:
    std::string model_;
    std::filesystem::path sample_root_;
    std::string api_key_;
};

class AnthropicShadowProvider : public ShadowProvider {
public:
    AnthropicShadowProvider(std::string model, const std::filesystem::path& scanned_root);
    ~AnthropicShadowProvider() override;  // waits for a request still being prepared ahead
    AnthropicShadowProvider(const AnthropicShadowProvider&) = delete;
    AnthropicShadowProvider& operator=(const AnthropicShadowProvider&) = delete;

    std::string name() const override { return "Anthropic"; }
    std::string model() const override { return model_; }
    const std::filesystem::path& scanned_root() const { return scanned_root_; }
    ShadowProviderResult analyze(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle) override;
    void prepare_ahead(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle) override;

    // JPEG images of every page; more than MAX_SHADOW_PAGES pages fails before rendering.
    std::vector<RenderedPage> render_pages(const std::filesystem::path& bundle, double zoom = 1.15,
                                           int quality = 82) const;
    // The Bundle prompt.
    static std::string prompt(const ProcessingProfileDraft& draft, bool confirmed_single_set, int page_count);
    // The request body bytes of one Bundle call.
    virtual std::string build_payload(const ProcessingProfileDraft& draft, const std::vector<RenderedPage>& pages,
                                      bool confirmed_single_set) const;

protected:
    AnthropicShadowProvider(std::string model, const std::filesystem::path& scanned_root,
                            std::string_view provider_key, const std::string& missing_key_message);
    const std::string& api_key() const { return api_key_; }
    // Path check, rendering, marker test and the size-guarded body (second rendering at
    // zoom 0.9 and quality 65 when the first body is too large); `confirmed` receives the
    // marker test's answer.
    std::string prepared_body(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle,
                              bool* confirmed = nullptr) const;
    // The body of the call about `bundle`: the one prepared ahead when it still holds,
    // else prepared_body.
    std::string request_body(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle);
    // Waits for a request being prepared ahead and drops it. Every destructor of a class
    // that overrides build_payload calls it first, so the thread never runs into a
    // half-destroyed object.
    void drop_ahead() noexcept;

private:
    struct Ahead;
    std::string model_;
    std::filesystem::path scanned_root_;
    std::string api_key_;
    std::unique_ptr<Ahead> ahead_;
};

// ---- OpenAI clients --------------------------------------------------------------

// Strict JSON schemas of the answers.
Json object_schema(const Json& properties);
Json field_schema();
Json fields_schema(const ProcessingProfileDraft& draft);
Json bundle_answer_schema(const ProcessingProfileDraft& draft);

// The compact JSON text of a request body (nlohmann's own compact form), with page
// images, held in the body as binary values, written as Base64 text.
std::string request_body_text(const Json& body);

// The Responses API request body of one analysis call.
Json openai_payload(std::string_view model, const std::vector<RenderedPage>& pages, std::string_view media_type,
                    std::string_view prompt, const Json& schema);

// Checks an answer's fields object against the draft's field keys and the field result
// shape; raises InputError with the user's text.
void check_fields(const Json& fields, const ProcessingProfileDraft& draft);

class OpenAIExtractionProvider : public AnthropicExtractionProvider {
public:
    OpenAIExtractionProvider(std::string model, const std::filesystem::path& sample_root);
    std::string name() const override { return "OpenAI"; }
    ProviderResult extract(const ProcessingProfileDraft& draft, const ExampleDocument& example) override;
};

class OpenAIShadowProvider : public AnthropicShadowProvider {
public:
    OpenAIShadowProvider(std::string model, const std::filesystem::path& scanned_root);
    ~OpenAIShadowProvider() override { drop_ahead(); }
    std::string name() const override { return "OpenAI"; }
    ShadowProviderResult analyze(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle) override;
    std::string build_payload(const ProcessingProfileDraft& draft, const std::vector<RenderedPage>& pages,
                              bool confirmed_single_set) const override;
};

}  // namespace ravlo
