/*
 * Turns date text into a checked calendar date and month numbers into English names. Parsing tries
 * three fixed layouts in turn, each from the start of the text, and returns the first that matches
 * in full and names a real day. Text that fits none gives nullopt, with no hint of the reason.
 */
#include "engine/profiles/date_values.h"

#include <array>
#include <cstddef>

namespace ravlo {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of min_digits..max_digits ASCII digits at pos; advances pos.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t min_digits,
                               std::size_t max_digits) {
    std::size_t start = pos;
    int value = 0;
    // The max_digits cap also keeps value from overflowing: callers ask for at most four digits. A
    // fifth year digit stays unread and fails the next separator or end check.
    while (pos < text.size() && pos - start < max_digits && is_ascii_digit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos - start < min_digits) return std::nullopt;
    return value;
}

bool read_separator(std::string_view text, std::size_t& pos, char separator) {
    if (pos >= text.size() || text[pos] != separator) return false;
    ++pos;
    return true;
}

enum class Part { Day, Month, Year };

// One form: three numbers separated by one separator character.
std::optional<CalendarDate> read_form(std::string_view text, const std::array<Part, 3>& order,
                                      char separator) {
    CalendarDate date;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && !read_separator(text, pos, separator)) return std::nullopt;
        bool year = order[i] == Part::Year;
        // Day and month may drop a leading zero, but a year needs exactly four digits, which keeps
        // the two '-' layouts apart: "5-3-2024" fails as year first, "2024-03-05" as day first.
        auto number = read_number(text, pos, year ? 4 : 1, year ? 4 : 2);
        if (!number) return std::nullopt;
        switch (order[i]) {
            case Part::Day: date.day = *number; break;
            case Part::Month: date.month = *number; break;
            case Part::Year: date.year = *number; break;
        }
    }
    // Rejects trailing characters, even a space.
    if (pos != text.size()) return std::nullopt;
    if (!is_calendar_date(date.year, date.month, date.day)) return std::nullopt;
    return date;
}

}  // namespace

bool is_calendar_date(int year, int month, int day) {
    // Must come before the table lookup, which month - 1 indexes.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int limit = days[static_cast<std::size_t>(month - 1)];
    // 2000 is a leap year, 1900 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && leap) limit = 29;
    return day <= limit;
}

std::optional<CalendarDate> parse_document_date(std::string_view text) {
    if (auto date = read_form(text, {Part::Day, Part::Month, Part::Year}, '/')) return date;
    if (auto date = read_form(text, {Part::Year, Part::Month, Part::Day}, '-')) return date;
    if (auto date = read_form(text, {Part::Day, Part::Month, Part::Year}, '-')) return date;
    return std::nullopt;
}

std::string english_month_name(int month) {
    static constexpr std::array<const char*, 12> names = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    // An out-of-range month gives an empty string.
    if (month < 1 || month > 12) return "";
    return names[static_cast<std::size_t>(month - 1)];
}

}  // namespace ravlo
