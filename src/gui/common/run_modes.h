#pragma once

// The two ways the nightly task can run, as the setup wizard, the Scheduled Task tab and
// the profile wizard's activation offer them.
namespace ravlo::gui {

inline constexpr const char* RUN_SIGNED_IN = "Run while this Windows user is signed in";
inline constexpr const char* RUN_UNATTENDED = "Run unattended, even when nobody is signed in";

}  // namespace ravlo::gui
