/*
 * Pins which written dates parse_document_date turns into a CalendarDate and which name
 * english_month_name gives a month number. Both are called directly on literals. A refused text
 * comes back as an empty optional, and the month numbers 0 and 13 give an empty name.
 */
#include "engine/profiles/date_values.h"

#include <gtest/gtest.h>

namespace ravlo {
namespace {

struct DateCase {
    const char* text;
    std::optional<CalendarDate> expected;
};

// Day comes before month in the slash and dash forms, so 08/14/2026 asks for month 14 and is
// refused instead of being swapped. Leap years follow the Gregorian rule: 2000 divides by 400 and
// keeps 29 February, while 1900 divides by 100 only and loses it.
TEST(DocumentDate, ReadsTheThreeFormsWithCalendarChecks) {
    const DateCase cases[] = {
        {"14/08/2026", CalendarDate{2026, 8, 14}},
        {"4/8/2026", CalendarDate{2026, 8, 4}},
        {"2026-08-14", CalendarDate{2026, 8, 14}},
        {"2026-8-4", CalendarDate{2026, 8, 4}},
        {"14-08-2026", CalendarDate{2026, 8, 14}},
        {"29/02/2024", CalendarDate{2024, 2, 29}},
        {"29/02/2000", CalendarDate{2000, 2, 29}},
        {"31/12/2026", CalendarDate{2026, 12, 31}},
        // not dates
        {"31/02/2026", std::nullopt},
        {"29/02/2025", std::nullopt},
        {"29/02/1900", std::nullopt},
        {"31/04/2026", std::nullopt},
        {"08/14/2026", std::nullopt},
        {"00/08/2026", std::nullopt},
        {"14/00/2026", std::nullopt},
        {"14/08/26", std::nullopt},
        {"14/08/20266", std::nullopt},
        {"014/08/2026", std::nullopt},
        {"14.08.2026", std::nullopt},
        {"2026/08/14", std::nullopt},
        {" 14/08/2026", std::nullopt},
        {"14/08/2026 ", std::nullopt},
        {"14/08-2026", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"", std::nullopt},
        {"\xd9\xa1\xd9\xa4/08/2026", std::nullopt},  // Arabic-Indic digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_document_date(c.text), c.expected) << c.text;
    }
}

TEST(DocumentDate, EnglishMonthNames) {
    EXPECT_EQ(english_month_name(1), "January");
    EXPECT_EQ(english_month_name(8), "August");
    EXPECT_EQ(english_month_name(12), "December");
    EXPECT_EQ(english_month_name(0), "");
    EXPECT_EQ(english_month_name(13), "");
}

}  // namespace
}  // namespace ravlo
