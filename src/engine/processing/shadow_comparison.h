#pragma once
// No-write Bundle prediction and the comparison of predictions with the earlier
// production sorter's log. Nothing here writes a file: the live processor files from
// the same prediction, the Shadow scan stores it.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "engine/ai/ai_providers.h"
#include "engine/profiles/processing_profiles.h"
#include "support/text.h"

namespace ravlo {

// One message of an analysis in progress ("Reading X.pdf", ...).
using ShadowMessageCallback = std::function<void(const std::string& message)>;

// The identity of a Bundle file: SHA-256 of its bytes (1 MiB chunks), lower-case hex.
std::string bundle_fingerprint(const std::filesystem::path& path);

// The prediction of one provider answer: every Set with its fields (values trimmed),
// missing required keys, status "proposed" or "attention", destination and warnings.
Json build_shadow_prediction(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle_path,
                             const ShadowProviderResult& result);

// The usage record of one Bundle call: provider, model, purpose, result, units,
// estimated cost (null for an unpriced model) and price table version.
Json shadow_usage(const ShadowProvider& provider, const ShadowProviderResult& result);

// One analysis of one Bundle: (prediction, usage). Provider errors pass unchanged;
// nothing is retried here.
std::pair<Json, Json> run_shadow_bundle(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle_path,
                                        ShadowProvider& provider, const ShadowMessageCallback& progress = {});

// The outcome of every Bundle the earlier sorter logged, keyed by the case-folded Bundle
// name: {bundle_name, status, destinations, attention_count, messages}. An unreadable or
// missing log gives an empty object.
Json production_log_outcomes(const std::filesystem::path& log_path);

// Windows path normalisation used to compare destinations: "/" as "\", repeated
// separators collapsed (a UNC prefix kept), "." dropped, ".." resolved; lower case.
std::string normalise_windows_path(std::string_view path);

// The verdict of a prediction against one production outcome (an empty object when the
// log has none): "awaiting_production", "match" or "difference", with details.
std::pair<std::string, Json> compare_shadow_outcomes(const Json& prediction, const Json& production);

}  // namespace ravlo
