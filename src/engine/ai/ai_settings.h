#pragma once
// AI settings: the check of a saved provider and model, the client factories and the
// connection test of the configured provider.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ai/ai_providers.h"

namespace ravlo {

// Trimmed lower-case provider key and trimmed model; InputError "Unsupported AI provider"
// or "Enter a valid AI model name".
std::pair<std::string, std::string> validate_ai_settings(std::string_view provider, std::string_view model);

// The field-extraction client of a provider key; ProviderUnavailable "Unsupported AI provider".
std::unique_ptr<ExtractionProvider> extraction_provider(std::string_view provider_key, const std::string& model,
                                                        const std::filesystem::path& sample_root);

// The Bundle client of a provider key; ProviderUnavailable "Unsupported AI provider".
std::unique_ptr<ShadowProvider> bundle_provider(std::string_view provider_key, const std::string& model,
                                                const std::filesystem::path& scanned_root);

// Checks the key and model with the provider: {connected, provider, model, model_available,
// available_model_count (Anthropic only), credential_source, message}. Every failure is an
// InputError with the user's text.
Json test_ai_connection(std::string_view provider_key, std::string_view model);

}  // namespace ravlo
