#pragma once
// Version constants of the system.

namespace ravlo {

inline constexpr const char* APP_VERSION = "0.6.15";
inline constexpr int BUILD_NUMBER = 1;
inline constexpr int DATABASE_SCHEMA_VERSION = 5;

// The archive root the setup and profile wizards start their root fields with.
inline constexpr const char* DEFAULT_NAS_ROOT = "";

}  // namespace ravlo
