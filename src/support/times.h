#pragma once
// Times: one injectable clock, UTC ISO-8601 texts with "+00:00" and microseconds
// (the fraction left out when zero), local stamps for logs and folder names.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ravlo {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// The clock every module reads. Tests replace it; nullptr restores the system clock.
TimePoint now();
void set_clock(std::function<TimePoint()> clock);

// Sleeps through one injectable function so tests do not wait.
void sleep_for(std::chrono::milliseconds duration);
void set_sleeper(std::function<void(std::chrono::milliseconds)> sleeper);

// "2026-05-01T10:20:30.123456+00:00"; "2026-05-01T10:20:30+00:00" when the fraction is zero.
std::string iso_utc(TimePoint time);
std::string utc_now_text();

// Parses ISO-8601 texts with an offset ("+00:00", "+01:00", "Z") or none (then UTC);
// fractions of 1 to 6 digits. nullopt when the text is not such a time.
std::optional<TimePoint> parse_iso(std::string_view text);

// Local time (TZ) through strftime; "%f" in the format gives the six-digit microseconds.
std::string local_stamp(TimePoint time, std::string_view format);

// File modification time: whole nanoseconds since the epoch, and as a UTC ISO text
// (truncated to microseconds). Throws RuntimeFailure when the file cannot be read.
std::int64_t file_mtime_ns(const std::filesystem::path& path);
TimePoint file_mtime(const std::filesystem::path& path);
std::string file_mtime_text(const std::filesystem::path& path);
TimePoint from_timespec(const struct timespec& ts);
// A stat time (st_mtim) as whole nanoseconds since the epoch, as file_mtime_ns gives it.
std::int64_t timespec_ns(const struct timespec& ts);
// Whole nanoseconds since the epoch (as file_mtime_ns gives) truncated to a TimePoint.
TimePoint from_unix_ns(std::int64_t nanoseconds);

}  // namespace ravlo
