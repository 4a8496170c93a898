/*
 * Forwards each call unchanged to the engine's Shadow comparison functions, adding no checks and
 * catching nothing, so results and exceptions reach the scan as the engine gives them. The engine
 * header is included only here, which keeps its clashing name out of the scan's code.
 */
#include "host/shadow_scan_calls.h"

#include "engine/shadow_comparison.h"

namespace ravlo::shadow_calls {

std::string fingerprint(const std::filesystem::path& bundle) { return bundle_fingerprint(bundle); }

std::pair<Json, Json> predict(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle,
                              ShadowProvider& provider, const MessageCallback& progress) {
    return run_shadow_bundle(draft, bundle, provider, progress);
}

Json log_outcomes(const std::filesystem::path& log_path) { return production_log_outcomes(log_path); }

std::pair<std::string, Json> compare(const Json& prediction, const Json& production) {
    return compare_shadow_outcomes(prediction, production);
}

std::string normalised_path(std::string_view path) { return normalise_windows_path(path); }

}  // namespace ravlo::shadow_calls
