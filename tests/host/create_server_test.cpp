// create_server: the store is opened and migrated, blank quarantine and recovery settings
// are filled from the archive root, and listening failures reach the caller.
#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "engine/store/database_accounts.h"
#include "host/host.h"
#include "support/errors.h"
#include "fixtures/temp_dir.h"
#include "support/http_client.h"

namespace ravlo::test {
namespace {

// Port 0 lets the system pick a free port, so several servers can run at once and no fixed port
// has to be free. The real one is read back through port() or base_url().
LocalConfig loopback_config() {
    LocalConfig config;
    config.host_bind = "127.0.0.1";
    config.host_port = 0;
    return config;
}

// Checks the plain function behind the filling: it takes a settings map and returns just the pairs
// to be written, or an empty list when there is nothing to add. The test makes no folders, so the
// paths need not exist.
TEST(CreateServer, MissingArchivePaths) {
    const std::string root = "/srv/archive";
    const std::string quarantine = (std::filesystem::path(root) / "quarantine").string();
    const std::string recovery = (std::filesystem::path(root) / "recovery").string();
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        Pairs expected;
    };
    // Spaces or tabs count as blank, for the root as well as for the two targets. A root ending in
    // a separator gives the same path as one without, since joining adds no second separator.
    const std::vector<Case> cases = {
        {"no root", {{"quarantine_path", ""}}, {}},
        {"blank root", {{"archive_root", " \t"}}, {}},
        {"both absent", {{"archive_root", root}}, {{"quarantine_path", quarantine}, {"recovery_path", recovery}}},
        {"one blank", {{"archive_root", root}, {"quarantine_path", "  "}, {"recovery_path", "/elsewhere"}},
         {{"quarantine_path", quarantine}}},
        {"both set", {{"archive_root", root}, {"quarantine_path", "/q"}, {"recovery_path", "/r"}}, {}},
        {"root with separator", {{"archive_root", root + "/"}, {"recovery_path", "/r"}},
         {{"quarantine_path", quarantine}}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(missing_archive_paths(test.settings), test.expected) << test.name;
    }
}

TEST(CreateServer, MigratesTheStoreAndFillsBlankPathsOnce) {
    TempDir folder;
    const auto database_path = folder / "data" / "ravlo.db";
    {
        // The block closes this handle before create_server opens the same file.
        Database database(database_path);
        database.migrate();
        set_settings(database, SettingsMap{{"archive_root", "/srv/archive"}, {"recovery_path", "/custom/recovery"}});
    }
    ServerOptions options;
    options.database_path = database_path;
    auto server = create_server(loopback_config(), options);
    const SettingsMap settings = get_settings(server->database);
    EXPECT_EQ(settings.at("quarantine_path"), (std::filesystem::path("/srv/archive") / "quarantine").string());
    EXPECT_EQ(settings.at("recovery_path"), "/custom/recovery");
    HttpRequest health;
    health.url = server->base_url() + "/api/v1/health";
    EXPECT_EQ(http_send(health).status, 200);
    server->shutdown();
    server->server_close();

    // A store that did not exist is created and migrated.
    ServerOptions fresh;
    // Neither the file nor its parent folder exists yet, so both must be created.
    fresh.database_path = folder / "new" / "ravlo.db";
    auto second = create_server(loopback_config(), fresh);
    EXPECT_FALSE(has_user(second->database));
    EXPECT_TRUE(get_settings(second->database).empty());
}

TEST(CreateServer, ListeningFailuresReachTheCaller) {
    TempDir folder;
    ServerOptions options;
    options.database_path = folder / "ravlo.db";
    // Kept alive to the end of the test, so its port stays taken for the next attempt.
    auto first = create_server(loopback_config(), options);

    LocalConfig taken = loopback_config();
    taken.host_port = first->port();
    EXPECT_THROW(create_server(taken, options), RuntimeFailure);

    LocalConfig foreign = loopback_config();
    foreign.host_bind = "192.0.2.1";  // not an address of this computer
    EXPECT_THROW(create_server(foreign, options), RuntimeFailure);

    LocalConfig out_of_range = loopback_config();
    // Above the highest port, 65535. Cut to 16 bits it would become 4464, a port that could well
    // be bound, so the number must be refused before it is narrowed.
    out_of_range.host_port = 70000;
    EXPECT_THROW(create_server(out_of_range, options), RuntimeFailure);
}

}  // namespace
}  // namespace ravlo::test
