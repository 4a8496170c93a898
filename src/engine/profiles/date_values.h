#pragma once
// Reading the dates printed on documents. One reader serves the naming tokens
// (Year, Month) and the processor's date validation, so both accept exactly the
// same texts: day/month/year, year-month-day and day-month-year, tried in that
// order, with a real calendar check (31/02/2026 is not a date).
#include <optional>
#include <string>
#include <string_view>

namespace ravlo {

struct CalendarDate {
    int year = 0;
    int month = 0;
    int day = 0;
    bool operator==(const CalendarDate&) const = default;
};

// Reads "D/M/YYYY", "YYYY-M-D" or "D-M-YYYY" (day and month of one or two ASCII
// digits, a year of four, nothing before or after). nullopt when none of the forms
// reads the text or the day does not exist in that month.
std::optional<CalendarDate> parse_document_date(std::string_view text);

// True for a day that exists: year 1 to 9999, month 1 to 12, leap years counted.
bool is_calendar_date(int year, int month, int day);

// "January" ... "December"; "" outside 1 to 12.
std::string english_month_name(int month);

}  // namespace ravlo
