#include "support/times.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/errors.h"

namespace ravlo {

namespace {

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<std::function<TimePoint()>>& clock_slot() {
    static std::shared_ptr<std::function<TimePoint()>> slot;
    return slot;
}

std::shared_ptr<std::function<void(std::chrono::milliseconds)>>& sleeper_slot() {
    static std::shared_ptr<std::function<void(std::chrono::milliseconds)>> slot;
    return slot;
}

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

// Reads exactly `count` ASCII digits at text[pos].
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool read_char(std::string_view text, std::size_t& pos, char expected) {
    if (pos >= text.size() || text[pos] != expected) return false;
    ++pos;
    return true;
}

}  // namespace

TimePoint now() {
    std::shared_ptr<std::function<TimePoint()>> clock;
    {
        std::lock_guard lock(hooks_mutex());
        clock = clock_slot();
    }
    if (clock && *clock) return (*clock)();
    return std::chrono::floor<microseconds>(Clock::now());
}

void set_clock(std::function<TimePoint()> clock) {
    std::lock_guard lock(hooks_mutex());
    clock_slot() = clock ? std::make_shared<std::function<TimePoint()>>(std::move(clock)) : nullptr;
}

void sleep_for(std::chrono::milliseconds duration) {
    std::shared_ptr<std::function<void(std::chrono::milliseconds)>> sleeper;
    {
        std::lock_guard lock(hooks_mutex());
        sleeper = sleeper_slot();
    }
    if (sleeper && *sleeper) {
        (*sleeper)(duration);
        return;
    }
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

void set_sleeper(std::function<void(std::chrono::milliseconds)> sleeper) {
    std::lock_guard lock(hooks_mutex());
    sleeper_slot() = sleeper ? std::make_shared<std::function<void(std::chrono::milliseconds)>>(std::move(sleeper))
                             : nullptr;
}

std::string iso_utc(TimePoint time) {
    const auto day = std::chrono::floor<days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss<microseconds> clock{time - day};
    const long micros = static_cast<long>(clock.subseconds().count());
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (micros != 0) text += fmt::format(".{:06d}", micros);
    text += "+00:00";
    return text;
}

std::string utc_now_text() {
    return iso_utc(now());
}

std::optional<TimePoint> parse_iso(std::string_view text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    long micros = 0;
    if (!read_digits(text, pos, 4, year) || !read_char(text, pos, '-') || !read_digits(text, pos, 2, month) ||
        !read_char(text, pos, '-') || !read_digits(text, pos, 2, day)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok()) return std::nullopt;

    long offset_seconds = 0;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
        ++pos;
        if (!read_digits(text, pos, 2, hour) || !read_char(text, pos, ':') || !read_digits(text, pos, 2, minute)) {
            return std::nullopt;
        }
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!read_digits(text, pos, 2, second)) return std::nullopt;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                ++pos;
                std::size_t digits = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
                    micros = micros * 10 + (text[pos] - '0');
                    ++pos;
                    ++digits;
                }
                if (digits == 0 || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) return std::nullopt;
                for (; digits < 6; ++digits) micros *= 10;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (pos < text.size()) {
            const char sign = text[pos];
            if (sign == 'Z' || sign == 'z') {
                ++pos;
            } else if (sign == '+' || sign == '-') {
                ++pos;
                int off_h = 0, off_m = 0, off_s = 0;
                if (!read_digits(text, pos, 2, off_h)) return std::nullopt;
                if (pos < text.size()) {
                    read_char(text, pos, ':');
                    if (!read_digits(text, pos, 2, off_m)) return std::nullopt;
                    if (pos < text.size() && read_char(text, pos, ':') && !read_digits(text, pos, 2, off_s)) {
                        return std::nullopt;
                    }
                }
                if (off_h > 23 || off_m > 59 || off_s > 59) return std::nullopt;
                offset_seconds = (off_h * 3600L + off_m * 60L + off_s) * (sign == '-' ? -1 : 1);
            } else {
                return std::nullopt;
            }
        }
        if (pos != text.size()) return std::nullopt;
    }
    const auto local = std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                       seconds{second} + microseconds{micros};
    return TimePoint{local - seconds{offset_seconds}};
}

std::string local_stamp(TimePoint time, std::string_view format) {
    const auto whole = std::chrono::floor<seconds>(time);
    const long micros = static_cast<long>((time - whole).count());
    const std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
    ::tzset();
    std::tm parts{};
    if (::localtime_r(&t, &parts) == nullptr) return "";

    // "%f" is ours; every other directive goes to strftime, "%%" kept intact for it.
    std::string expanded;
    expanded.reserve(format.size() + 8);
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'f') {
                expanded += fmt::format("{:06d}", micros);
            } else {
                expanded.push_back('%');
                expanded.push_back(format[i + 1]);
            }
            ++i;
        } else {
            expanded.push_back(format[i]);
        }
    }
    if (expanded.empty()) return "";
    // A leading marker tells an empty result from a too-small buffer.
    const std::string marked = "x" + expanded;
    for (std::size_t size = 128; size <= 65536; size *= 4) {
        std::string buffer(size, '\0');
        const std::size_t written = std::strftime(buffer.data(), buffer.size(), marked.c_str(), &parts);
        if (written > 0) return buffer.substr(1, written - 1);
    }
    return "";
}

std::int64_t timespec_ns(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TimePoint from_timespec(const struct timespec& ts) {
    return TimePoint{seconds{ts.tv_sec} + microseconds{ts.tv_nsec / 1000}};
}

namespace {

struct stat stat_or_throw(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        throw RuntimeFailure(fmt::format("Cannot read the modification time of {}: {}", path.string(),
                                         std::strerror(error)));
    }
    return info;
}

}  // namespace

std::int64_t file_mtime_ns(const std::filesystem::path& path) {
    const struct stat info = stat_or_throw(path);
    return timespec_ns(info.st_mtim);
}

TimePoint file_mtime(const std::filesystem::path& path) {
    return from_timespec(stat_or_throw(path).st_mtim);
}

std::string file_mtime_text(const std::filesystem::path& path) {
    return iso_utc(file_mtime(path));
}

TimePoint from_unix_ns(std::int64_t nanoseconds) {
    return TimePoint{std::chrono::floor<microseconds>(std::chrono::nanoseconds{nanoseconds})};
}

}  // namespace ravlo
