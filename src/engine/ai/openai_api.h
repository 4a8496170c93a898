#pragma once
// Request and reply handling of the OpenAI Responses API, with its error mapping:
// a rate limit (retried by callers) against a billing or spending limit (never retried).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"

namespace ravlo {

// Values of error.code of a 429 reply that mean a billing or spending limit.
extern const std::vector<std::string> OPENAI_BILLING_ERROR_CODES;

// Sends a request to "/v1/" + path of the OpenAI endpoint: POST with the encoded JSON body
// when one is given, else GET. Returns the reply object. Raises RateLimited for a rate
// limit, RuntimeFailure with the user's text for every other failure.
Json request_json(std::string_view path, std::string_view api_key,
                  const std::optional<std::string>& body = std::nullopt,
                  std::chrono::milliseconds time_limit = std::chrono::seconds(30));

// The parsed answer of a Responses API reply.
struct OpenAIAnswer {
    Json answer = Json::object();
    std::string text;
    std::int64_t input_units = 0;
    std::int64_t output_units = 0;
    bool operator==(const OpenAIAnswer&) const = default;
};

// Reads the answer object out of a reply of the Responses API (completed replies only,
// refusals refused); raises RuntimeFailure with the user's text.
OpenAIAnswer response_json(const Json& reply);

}  // namespace ravlo
