/*
 * Checks how the local settings travel between a LocalConfig and config.json, where the data
 * folder is looked for, and how the archive's paths are built from one root. The fixture points an
 * environment variable at a temporary folder, and load and save then work on the file found there.
 * Because the environment belongs to the whole process, the tests have to set these variables
 * before they call the code that reads them. Several tests also compare the file's exact text, so
 * a change in layout or field order shows up here.
 */
#include <gtest/gtest.h>

#include "fixtures/env_guard.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/config/config.h"
#include "support/errors.h"
#include "fixtures/temp_dir.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::TempDir;

using test::EnvGuard;

// Every test gets its own data folder through RAVLO_DATA_DIR.
class ConfigTest : public ::testing::Test {
protected:
    // The folder named here is not created, which lets a test see whether loading or saving makes
    // it.
    void SetUp() override { setenv("RAVLO_DATA_DIR", data().c_str(), 1); }
    fs::path data() const { return dir_ / "data"; }
    fs::path config_file() const { return data() / "config.json"; }
    // Members are built before SetUp runs, so the guards are in place before the first setenv.
    EnvGuard data_dir_{"RAVLO_DATA_DIR"}, local_{"LOCALAPPDATA"}, xdg_{"XDG_DATA_HOME"}, home_{"HOME"};
    TempDir dir_;
};

TEST_F(ConfigTest, MissingFileLoadsAsAbsentAndCreatesNothing) {
    // A missing file gives an empty optional, not a config full of defaults, so a caller can tell
    // a first start from a saved default.
    EXPECT_FALSE(LocalConfig::load().has_value());
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(ConfigTest, LoadDropsUnknownMembersAndFillsDefaults) {
    dir_.write("data/config.json",
               R"({"mode": "client", "host_url": "http://10.0.0.5:8765", "extra": [1, 2], "host_port": 9000})");
    auto config = LocalConfig::load();
    ASSERT_TRUE(config.has_value());
    // Starts from the defaults and changes only the three known members in the file. Comparing
    // whole objects then proves that the rest kept their defaults and that "extra" was dropped.
    LocalConfig expected;
    expected.mode = "client";
    expected.host_url = "http://10.0.0.5:8765";
    expected.host_port = 9000;
    EXPECT_EQ(*config, expected);
    EXPECT_TRUE(config->auto_check_updates);
}

TEST_F(ConfigTest, BadFilesAreErrorsAndAreLeftAlone) {
    struct Case {
        const char* text;
        // Values are not converted: a number in quotes, a fraction or true is no port, and 1 is no
        // boolean. Null is an error too, whereas leaving the member out would give the default.
        const char* message_part;
    } cases[] = {
        {"{not json", "config.json is not valid JSON"},
        {"[1, 2]", "config.json does not hold a JSON object"},
        {R"({"host_port": "8765"})", "\"host_port\" must be a whole number"},
        {R"({"host_port": 8765.5})", "\"host_port\" must be a whole number"},
        {R"({"host_port": true})", "\"host_port\" must be a whole number"},
        {R"({"mode": null})", "\"mode\" must be a text"},
        {R"({"remember_username": 7})", "\"remember_username\" must be a text"},
        {R"({"auto_check_updates": 1})", "\"auto_check_updates\" must be true or false"},
    };
    for (const auto& c : cases) {
        dir_.write("data/config.json", c.text);
        try {
            LocalConfig::load();
            ADD_FAILURE() << "loaded: " << c.text;
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
                << c.text << " -> " << error.what();
        }
        // A file that cannot be loaded must stay byte for byte as it was, so the user's text is
        // not lost to a rewrite with defaults.
        EXPECT_EQ(slurp(config_file()), c.text);
    }
}

TEST_F(ConfigTest, SaveWritesIndentedAsciiInFieldOrderAndHostUsesLoopback) {
    LocalConfig config;
    config.host_url = "http://nas-box:8765";
    config.host_port = 8800;
    config.host_bind = "0.0.0.0";
    config.installation_name = "B\xc3\xbcro \xf0\x9f\x93\x81";  // "Büro 📁"
    config.remember_username = "jane";
    config.auto_check_updates = false;
    config.save();
    // In host mode save replaces the URL with the loopback address and the configured port, and
    // does so in the object itself, not just in the file. The comparison with the reloaded config
    // at the end relies on that.
    EXPECT_EQ(config.host_url, "http://127.0.0.1:8800");
    EXPECT_EQ(slurp(config_file()),
              "{\n"
              "  \"mode\": \"host\",\n"
              "  \"host_url\": \"http://127.0.0.1:8800\",\n"
              "  \"host_bind\": \"0.0.0.0\",\n"
              "  \"host_port\": 8800,\n"
              "  \"installation_name\": \"B\\u00fcro \\ud83d\\udcc1\",\n"
              "  \"remember_username\": \"jane\",\n"
              "  \"auto_check_updates\": false\n"
              "}");
    // The text is written to config.tmp first and then renamed over config.json, so no temporary
    // file may remain after a successful save.
    EXPECT_FALSE(fs::exists(data() / "config.tmp"));
    EXPECT_EQ(LocalConfig::load(), config);
}

TEST_F(ConfigTest, ClientKeepsItsHostUrl) {
    LocalConfig config;
    config.mode = "client";
    config.host_url = "http://frontdesk:8765";
    // Differs from the port in the URL on purpose: in client mode the URL must not be rebuilt from
    // host_port.
    config.host_port = 8800;
    config.save();
    EXPECT_EQ(LocalConfig::load()->host_url, "http://frontdesk:8765");
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
    LocalConfig original;
    original.remember_username = "first";
    original.save();
    const std::string before = slurp(config_file());

    LocalConfig changed = original;
    changed.remember_username = "second";
    // A directory of that name blocks the write before config.json is touched, so the first saved
    // text must survive.
    fs::create_directory(data() / "config.tmp");  // the temporary file cannot be written
    EXPECT_THROW(changed.save(), RuntimeFailure);
    EXPECT_EQ(slurp(config_file()), before);
    fs::remove(data() / "config.tmp");

    // config.json is a folder: the rename fails and the temporary file is cleaned up.
    TempDir other;
    setenv("RAVLO_DATA_DIR", other.path().c_str(), 1);
    // A file cannot be renamed over a directory, so this save gets as far as the temporary file
    // and fails at the last step.
    fs::create_directory(other / "config.json");
    fs::create_directory(other / "config.json" / "inside");
    EXPECT_THROW(changed.save(), RuntimeFailure);
    EXPECT_TRUE(fs::is_directory(other / "config.json" / "inside"));
    EXPECT_FALSE(fs::exists(other / "config.tmp"));
}

TEST_F(ConfigTest, SaveCreatesMissingParentFolders) {
    setenv("RAVLO_DATA_DIR", (dir_ / "a" / "b" / "c").c_str(), 1);
    LocalConfig config;
    config.save();
    EXPECT_TRUE(fs::is_regular_file(dir_ / "a" / "b" / "c" / "config.json"));
    EXPECT_EQ(config.path(), dir_ / "a" / "b" / "c" / "config.json");
    EXPECT_EQ(config.database_path(), dir_ / "a" / "b" / "c" / "ravlo.db");
}

TEST_F(ConfigTest, DataDirectoryFallbacks) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home / "real");
    fs::create_directory_symlink(home / "real", home / "link");
    // The fallbacks are all set at the start and then taken away one by one, which shows their
    // order: RAVLO_DATA_DIR, LOCALAPPDATA, XDG_DATA_HOME, then .local/share under HOME.
    setenv("HOME", home.c_str(), 1);
    setenv("LOCALAPPDATA", (dir_ / "appdata").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);

    setenv("RAVLO_DATA_DIR", "~/link/ravlo", 1);
    // The tilde is replaced by HOME and the link is resolved, though the last folder does not
    // exist yet. This variable names the folder itself; "Ravlo" is appended only to the fallbacks.
    EXPECT_EQ(data_directory(), home / "real" / "ravlo");
    setenv("RAVLO_DATA_DIR", "~", 1);
    EXPECT_EQ(data_directory(), home);
    setenv("RAVLO_DATA_DIR", "relative/folder", 1);
    EXPECT_EQ(data_directory(), fs::weakly_canonical(fs::current_path() / "relative" / "folder"));

    setenv("RAVLO_DATA_DIR", "", 1);  // empty: ignored
    EXPECT_EQ(data_directory(), dir_ / "appdata" / "Ravlo");
    unsetenv("RAVLO_DATA_DIR");
    setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(data_directory(), dir_ / "xdg" / "Ravlo");
    unsetenv("LOCALAPPDATA");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(data_directory(), home / ".local" / "share" / "Ravlo");
    // Working out the folder must not create it.
    EXPECT_FALSE(fs::exists(home / ".local"));
}

TEST(ArchivePaths, EightSettingsInOrderUnderTheRoot) {
    // A vector of pairs, not a map, so the comparison also fixes the order of the eight settings.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"archive_root", "//server/share/Archive"},
        {"scanned_path", "//server/share/Archive/scanned"},
        {"sorted_path", "//server/share/Archive/sorted"},
        {"attention_path", "//server/share/Archive/attention"},
        {"quarantine_path", "//server/share/Archive/quarantine"},
        {"recovery_path", "//server/share/Archive/recovery"},
        {"progress_path", "//server/share/Archive/progress.json"},
        {"log_path", "//server/share/Archive/sorter.log"},
    };
    EXPECT_EQ(archive_paths("//server/share/Archive"), expected);
    EXPECT_EQ(archive_paths("//server/share/Archive/"), expected);
    // The double slash at the start marks a network share and has to stay, while "/./" and the
    // slashes at the end are cleaned away.
    EXPECT_EQ(archive_paths("//server/share/./Archive//"), expected);

    auto mounted = archive_paths("/mnt/nas/");
    EXPECT_EQ(mounted.front().second, "/mnt/nas");
    EXPECT_EQ(mounted.back().second, "/mnt/nas/sorter.log");
    // The bare root already ends in a slash; joining must give "/scanned", because "//scanned"
    // would read as a share.
    EXPECT_EQ(archive_paths("/").at(1).second, "/scanned");
    EXPECT_THROW(archive_paths(""), InputError);
}

}  // namespace
}  // namespace ravlo
