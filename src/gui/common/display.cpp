/*
 * Turns times, sizes and record members from the host into the text that the pages show. A time is
 * parsed strictly by parse_host_time, moved to the local zone by format_time if it carries an
 * offset, and then printed; text that cannot be read as a time is shown as it came. The JSON
 * overloads only sort out null and non-string values before they join the same path. The one thing
 * kept between calls is the TZ value that each thread last saw.
 */
#include "gui/common/display.h"

#include "gui/common/format.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace ravlo::gui {
namespace {

struct HostTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::optional<long> offset_seconds;  // empty: local time already
};

// 2000 and 2024 are leap years, 1900 is not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table.
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Reads exactly `count` ASCII digits at `at`.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    // The position moves only on success, while value may hold a partial number after a failure.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool next_is(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

// "+HH", "+HHMM", "+HH:MM", "+HH:MM:SS" (and the fraction of those seconds) or "Z".
bool parse_offset(std::string_view text, std::size_t& at, long& offset) {
    if (next_is(text, at, 'Z')) {
        ++at;
        offset = 0;
        return true;
    }
    if (!next_is(text, at, '+') && !next_is(text, at, '-')) return false;
    const long sign = text[at] == '-' ? -1 : 1;
    ++at;
    int hours = 0, minutes = 0, seconds = 0;
    if (!digits(text, at, 2, hours)) return false;
    // The first separator fixes the form: "+0530" and "+05:30" pass, but "+05:" and "+053015" are
    // refused.
    const bool colon = next_is(text, at, ':');
    if (colon) ++at;
    if (at < text.size()) {
        if (!digits(text, at, 2, minutes)) return false;
        if (at < text.size()) {
            if (!colon || !next_is(text, at, ':')) return false;
            ++at;
            if (!digits(text, at, 2, seconds)) return false;
        }
    } else if (colon) {
        return false;
    }
    if (hours > 23 || minutes > 59 || seconds > 59) return false;
    // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600, so places east of UTC are positive.
    offset = sign * (hours * 3600L + minutes * 60L + seconds);
    return true;
}

// The ISO-8601 forms the host and the archive use: a date, optionally followed by "T" or a
// blank and HH[:MM[:SS[.fraction]]], optionally followed by an offset.
std::optional<HostTime> parse_host_time(std::string_view text) {
    HostTime t;
    std::size_t at = 0;
    if (!digits(text, at, 4, t.year) || !next_is(text, at, '-')) return std::nullopt;
    ++at;
    if (!digits(text, at, 2, t.month) || !next_is(text, at, '-')) return std::nullopt;
    ++at;
    if (!digits(text, at, 2, t.day)) return std::nullopt;
    // The month range is tested before days_in_month is called, which relies on it.
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month))
        return std::nullopt;
    // A bare date has no offset, so it is never shifted and cannot slip to a neighbouring day.
    if (at == text.size()) return t;
    if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
    ++at;
    if (!digits(text, at, 2, t.hour)) return std::nullopt;
    if (next_is(text, at, ':')) {
        ++at;
        if (!digits(text, at, 2, t.minute)) return std::nullopt;
        if (next_is(text, at, ':')) {
            ++at;
            if (!digits(text, at, 2, t.second)) return std::nullopt;
            if (next_is(text, at, '.') || next_is(text, at, ',')) {
                ++at;
                const std::size_t start = at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
                if (at == start) return std::nullopt;  // the fraction is dropped, not rounded
            }
        }
    }
    // A leap second written as 60 is refused too, so such a time is shown unconverted.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    if (at < text.size()) {
        long offset = 0;
        // Anything left over after the offset makes the whole text invalid.
        if (!parse_offset(text, at, offset) || at != text.size()) return std::nullopt;
        t.offset_seconds = offset;
    }
    return t;
}

// Brings the C library's zone up to date when TZ differs from what this thread last saw.
// Calling tzset() every time would be simpler, but with TZ unset glibc then looks at
// /etc/localtime again on each call: one file system call per row of a long listing.
void follow_time_zone() {
    // Tells the first call apart from a later one with TZ unset, where both stored and current
    // value are empty.
    thread_local bool seen = false;
    thread_local std::optional<std::string> last;
    const char* value = std::getenv("TZ");
    std::optional<std::string> now = value ? std::optional<std::string>(value) : std::nullopt;
    if (seen && now == last) return;
    ::tzset();
    seen = true;
    last = std::move(now);
}

std::string format_time(std::string_view host_time, const char* format) {
    if (host_time.empty()) return EMPTY_VALUE;
    const std::optional<HostTime> t = parse_host_time(host_time);
    if (!t) return std::string(host_time);
    // The C structure counts years from 1900 and months from 0. Weekday and day of the year are
    // not set here, so a format that prints them would be wrong for times without an offset.
    std::tm fields{};
    fields.tm_year = t->year - 1900;
    fields.tm_mon = t->month - 1;
    fields.tm_mday = t->day;
    fields.tm_hour = t->hour;
    fields.tm_min = t->minute;
    fields.tm_sec = t->second;
    if (t->offset_seconds) {
        // timegm reads the fields as UTC, and taking the offset away gives the true instant: 10:00
        // at +02:00 becomes 10:00 - 7200 s = 08:00 UTC.
        const std::time_t utc = ::timegm(&fields) - *t->offset_seconds;
        // localtime_r is not required to look at TZ itself, so the zone must be brought up to date
        // first.
        follow_time_zone();
        if (::localtime_r(&utc, &fields) == nullptr) return std::string(host_time);
    }
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &fields);
    // strftime returns 0 when the text does not fit the buffer, whose content is then unspecified.
    if (length == 0) return std::string(host_time);
    return std::string(buffer, length);
}

std::string format_json_time(const Json& host_time, std::string (*format)(std::string_view)) {
    if (host_time.is_null()) return EMPTY_VALUE;
    if (host_time.is_string()) return format(host_time.get_ref<const std::string&>());
    // A number or other value goes through its text form, which comes back unchanged when it is no
    // time.
    return format(as_text(host_time));
}

}  // namespace

std::string local_time(std::string_view host_time) { return format_time(host_time, "%d/%m/%Y %H:%M:%S"); }
std::string local_time_minutes(std::string_view host_time) { return format_time(host_time, "%d/%m/%Y %H:%M"); }
std::string local_time(const Json& host_time) {
    return format_json_time(host_time, static_cast<std::string (*)(std::string_view)>(&local_time));
}
std::string local_time_minutes(const Json& host_time) {
    return format_json_time(host_time, static_cast<std::string (*)(std::string_view)>(&local_time_minutes));
}

std::string human_size(double bytes) {
    static constexpr const char* UNITS[] = {"KB", "MB", "GB"};
    // Infinity and NaN have no whole-number form, so they are shown as "0 B".
    if (!std::isfinite(bytes)) bytes = 0;
    if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
    double value = bytes / 1024;
    std::size_t unit = 0;
    // 1536 bytes give "1.5 KB" and 1048576 give "1.0 MB". GB is the last unit, so 5 * 1024^4 bytes
    // appear as "5120.0 GB".
    while (value >= 1024 && unit + 1 < std::size(UNITS)) {
        value /= 1024;
        ++unit;
    }
    return format_fixed(value, 1) + " " + UNITS[unit];
}

std::string human_size(const Json& bytes) {
    if (bytes.is_number_integer()) {
        // Whole counts keep every digit below 1024; above it the division is in doubles.
        const auto count = bytes.is_number_unsigned() ? static_cast<double>(bytes.get<std::uint64_t>())
                                                      : static_cast<double>(bytes.get<std::int64_t>());
        return human_size(count);
    }
    if (bytes.is_number()) return human_size(bytes.get<double>());
    // Null, text and other non-numbers count as zero bytes.
    return human_size(0.0);
}

std::string member_text(const Json& record, const char* key) {
    // find on anything but an object would not give a member, so other values are treated as
    // records without members.
    if (!record.is_object()) return "";
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return "";
    return as_text(*found);
}

std::string member_count_text(const Json& record, const char* key) {
    std::string text = member_text(record, key);
    // Empty text also covers a missing or null member, so a status line shows "0" where a count is
    // absent.
    return text.empty() ? "0" : text;
}

}  // namespace ravlo::gui
