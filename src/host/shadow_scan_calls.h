#pragma once
// The Bundle prediction and production-log comparison calls the Shadow scan makes, under
// names of their own. The engine header that declares them names its message callback
// ShadowProgress, as host.h names the Shadow scan's progress record, so no translation
// unit can include both; the scan's code reaches the engine through this header instead.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/ai_providers.h"
#include "engine/processing_profiles.h"
#include "support/json_text.h"

namespace ravlo::shadow_calls {

using MessageCallback = std::function<void(const std::string& message)>;

std::string fingerprint(const std::filesystem::path& bundle);
std::pair<Json, Json> predict(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle,
                              ShadowProvider& provider, const MessageCallback& progress);
Json log_outcomes(const std::filesystem::path& log_path);
std::pair<std::string, Json> compare(const Json& prediction, const Json& production);
std::string normalised_path(std::string_view path);

}  // namespace ravlo::shadow_calls
