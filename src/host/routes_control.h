#pragma once
// The control routes of the API (production task, Shadow Mode and AI provider settings)
// and their two background jobs: Run Now, which runs the live processor once on the
// host's own thread while holding the processor lock, and the no-write Shadow scan,
// which records one prediction per waiting Bundle while holding the Shadow lock.
//
// Each job thread adopts the lock its route took and releases it on every path out; it
// holds shared ownership of the server, so the server object outlives it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/store/database.h"
#include "engine/store/database_runs.h"
#include "engine/profiles/processing_profiles.h"
#include "host/host.h"
#include "support/json_text.h"

namespace ravlo {

inline constexpr const char* MANUAL_PROCESSOR_THREAD = "RavloManualProcessor";
inline constexpr const char* SHADOW_SCAN_THREAD = "RavloShadowScan";
inline constexpr std::size_t RUN_NOW_EVENT_LIMIT = 500;

inline constexpr const char* TASK_HOST_ONLY = "Production task changes are available on the Ravlo Host only";
inline constexpr const char* SHADOW_HOST_ONLY = "Shadow controls are available on the Ravlo Host only";
inline constexpr const char* AI_HOST_ONLY = "AI settings can only be changed or tested on the Ravlo Host";
inline constexpr const char* CUTOVER_NOT_ACTIVE = "Ravlo production cutover is not active";
inline constexpr const char* CONFIRM_TASK_ACTION = "Confirm the displayed production-task action first";
inline constexpr const char* PASSWORD_INCORRECT = "Password incorrect";
inline constexpr const char* PROCESSOR_RUNNING = "Ravlo production processing is already running";
inline constexpr const char* NO_SHADOW_VERSION = "No locked Shadow Mode profile is active";
inline constexpr const char* CONFIRM_SHADOW_SCAN = "Confirm the disclosed AI Shadow scan first";
inline constexpr const char* AI_NOT_CONFIGURED = "AI provider access is not configured on the Ravlo Host";
inline constexpr const char* SHADOW_SCAN_RUNNING = "A Shadow scan is already running";

// One progress message of a Run Now: sets current and total, appends the message and
// keeps only the last RUN_NOW_EVENT_LIMIT events.
void record_processor_progress(ProgressRecord<ProcessorProgress>& record, const std::string& message,
                               std::int64_t current, std::int64_t total);

// The Run Now job. The caller has taken server->processor_lock; the job releases it.
void run_live_processor_background(const std::shared_ptr<RavloHTTPServer>& server, const std::string& username);

// The Shadow scan job for one version. The caller has taken server->shadow_lock; the job
// releases it. Never retries a provider call.
void run_shadow_scan_background(const std::shared_ptr<RavloHTTPServer>& server, std::int64_t version_id,
                                const std::string& username);

// Compares every stored result of the version again with the production log's outcomes
// and stores the ones whose verdict or outcome changed; returns how many changed.
std::int64_t reconcile_shadow_results(const Database& database, std::int64_t version_id);

// The documents a reviewer may open for a result: its production destinations, then the
// Attention PDFs whose names begin with the Bundle's stem; each {label, path, source}.
Json shadow_review_documents(const TextMap& settings, const ShadowResult& result);

}  // namespace ravlo
