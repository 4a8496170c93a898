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
    int attention_items = 2;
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

private:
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
