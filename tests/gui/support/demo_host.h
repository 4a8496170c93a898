#pragma once
// A demo host for pictures and benchmarks: a generated archive (customer folders with
// filed Sets, waiting Bundles, Attention items), a live Processing Profile, the sign-in
// user, the embedded server on 127.0.0.1 (port 0), the fake AI provider and a signed-in
// client. RAVLO_DATA_DIR points at the demo's data folder while it exists.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/config.h"
#include "fixtures/env_guard.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/live_archive.h"
#include "host/client.h"
#include "host/host.h"

namespace ravlo::test {

inline constexpr const char* DEMO_USERNAME = "ravlo";
inline constexpr const char* DEMO_PASSWORD = "demo password";

struct DemoOptions {
    int customers = 14;
    int waiting_bundles = 3;
    int attention_items = 4;
};

class DemoHost {
public:
    explicit DemoHost(DemoOptions options = {});
    ~DemoHost();

    LiveArchive& archive() { return archive_; }
    FakeAiServer& ai() { return ai_; }
    HostClient& client() { return *client_; }
    LocalConfig& config() { return config_; }
    RavloHTTPServer& server() { return *server_; }
    const std::vector<std::filesystem::path>& bundles() const { return bundles_; }
    // Queues one AI answer per waiting Bundle (each Bundle becomes Sets for a customer).
    void script_answers();
    // Puts the evening's scans into Waiting (three ready Bundles and one still being
    // scanned), leaving alone any that are there already: a Run Now empties Waiting.
    void add_waiting_bundles();

private:
    // What the archive pages show beyond filed Sets: a customer folder with several months,
    // near-duplicate customer folders (one pair with a conflicting file), a merge already
    // made, a Bundle in Quarantine with its record and one without, a scanned Bundle in
    // Attention, and the search index built.
    void add_archive_history(const DemoOptions& options);

    EnvGuard data_dir_{"RAVLO_DATA_DIR"};
    FakeAiServer ai_;
    std::unique_ptr<ScopedAiEnvironment> ai_environment_;
    LiveArchive archive_;
    std::shared_ptr<RavloHTTPServer> server_;
    LocalConfig config_;
    std::unique_ptr<HostClient> client_;
    std::vector<std::filesystem::path> bundles_;
};

}  // namespace ravlo::test
