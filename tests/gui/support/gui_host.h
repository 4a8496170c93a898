#pragma once
// The in-process host of the GUI tests: create_server on 127.0.0.1 (port 0) over a
// temporary data folder with a migrated database (sign-in user included), an archive tree,
// a HostClient signed in as that user, and the fake AI provider on loopback with its
// variables set. RAVLO_DATA_DIR points at the data folder for the object's life, so
// config.json and the client caches of the code under test land there.
//
//   GuiTestHost host;
//   SettingsPage page(host.context());
//   host.ai().push_anthropic_text(...);
#include <filesystem>
#include <memory>

#include "engine/config/config.h"
#include "gui/common/page.h"
#include "host/client.h"
#include "fixtures/env_guard.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/test_host.h"

namespace ravlo::test {

struct GuiTestHostOptions {
    bool with_user = true;   // false: the store holds no sign-in user
    bool signed_in = true;   // the client signs in (needs with_user)
    bool with_archive = true;
    TestHostOptions host;    // with_user is taken from above
};

class GuiTestHost {
public:
    explicit GuiTestHost(GuiTestHostOptions options = {});
    ~GuiTestHost();
    GuiTestHost(const GuiTestHost&) = delete;
    GuiTestHost& operator=(const GuiTestHost&) = delete;

    TestHost& host() { return *host_; }
    RavloHTTPServer& server() { return host_->server(); }
    const Database& database() const { return host_->database(); }
    HostClient& client() { return *client_; }
    FakeAiServer& ai() { return ai_; }
    const std::filesystem::path& data_folder() const { return data_folder_; }
    // Empty without an archive.
    const std::filesystem::path& archive_root() const { return archive_root_; }
    // The host role's configuration of this computer, pointing at the test server.
    LocalConfig& config() { return config_; }
    gui::PageContext context() { return {*client_, config_}; }

private:
    EnvGuard data_dir_{"RAVLO_DATA_DIR"};
    FakeAiServer ai_;
    std::unique_ptr<ScopedAiEnvironment> ai_environment_;
    std::unique_ptr<TestHost> host_;
    std::filesystem::path data_folder_;
    std::filesystem::path archive_root_;
    LocalConfig config_;
    std::unique_ptr<HostClient> client_;
};

}  // namespace ravlo::test
