/*
 * Checks the order in which the machine name, user, domain and data folder are looked up. Each
 * test sets the environment of the whole process and then calls the functions, which read the
 * variables anew on each call.
 */
#include <gtest/gtest.h>

#include "fixtures/env_guard.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "support/platform/system_info.h"

namespace ravlo {
namespace {

using test::EnvGuard;

TEST(SystemInfo, WindowsVariablesWinWhenSet) {
    EnvGuard a("COMPUTERNAME"), b("USERNAME"), c("USERDOMAIN");
    setenv("COMPUTERNAME", "FRONTDESK", 1);
    setenv("USERNAME", "jane", 1);
    setenv("USERDOMAIN", "OFFICE", 1);
    EXPECT_EQ(computer_name(), "FRONTDESK");
    EXPECT_EQ(user_name(), "jane");
    EXPECT_EQ(user_domain(), "OFFICE");
}

TEST(SystemInfo, EmptyVariablesFallBackToTheSystem) {
    EnvGuard a("COMPUTERNAME"), b("USERNAME"), c("USERDOMAIN");
    // An empty value counts the same as an unset one. With no domain given, the computer name
    // stands in for it.
    setenv("COMPUTERNAME", "", 1);
    unsetenv("USERNAME");
    unsetenv("USERDOMAIN");
    EXPECT_FALSE(computer_name().empty());
    EXPECT_FALSE(user_name().empty());
    EXPECT_EQ(user_domain(), computer_name());
}

TEST(SystemInfo, LocalAppDataFallsBackToXdgThenHome) {
    EnvGuard a("LOCALAPPDATA"), b("XDG_DATA_HOME"), c("HOME");
    setenv("LOCALAPPDATA", "/srv/appdata", 1);
    EXPECT_EQ(local_app_data(), "/srv/appdata");
    // Each step disables the source before it, so the next one is reached. Only HOME gets
    // "/.local/share" appended.
    setenv("LOCALAPPDATA", "", 1);
    setenv("XDG_DATA_HOME", "/srv/xdg", 1);
    EXPECT_EQ(local_app_data(), "/srv/xdg");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(local_app_data(), "/home/someone/.local/share");
}

}  // namespace
}  // namespace ravlo
