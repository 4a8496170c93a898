// Host times and byte counts as the pages show them.
#include "gui/common/display.h"

#include <gtest/gtest.h>

#include "fixtures/guards.h"

namespace ravlo::gui {
namespace {

struct TimeCase {
    const char* tz;
    const char* host_time;
    const char* with_seconds;
    const char* without_seconds;
};

void PrintTo(const TimeCase& c, std::ostream* out) { *out << c.tz << " " << c.host_time; }

class LocalTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LocalTime, ShowsTheHostTimeInTheComputersZone) {
    const TimeCase& c = GetParam();
    test::TimeZoneGuard tz(c.tz);
    EXPECT_EQ(local_time(std::string_view(c.host_time)), c.with_seconds);
    EXPECT_EQ(local_time_minutes(std::string_view(c.host_time)), c.without_seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LocalTime,
    ::testing::Values(
        TimeCase{"UTC", "", "—", "—"},
        // 23:30 UTC on the last day of January, one hour ahead of UTC: the next day.
        TimeCase{"Europe/Paris", "2026-01-31T23:30:00+00:00", "01/02/2026 00:30:00", "01/02/2026 00:30"},
        TimeCase{"Europe/Paris", "2026-01-31T23:30:00Z", "01/02/2026 00:30:00", "01/02/2026 00:30"},
        // London in summer is one hour ahead; in winter it is UTC.
        TimeCase{"Europe/London", "2026-07-01T12:00:00.123456+00:00", "01/07/2026 13:00:00", "01/07/2026 13:00"},
        TimeCase{"Europe/London", "2026-12-01T12:00:00+00:00", "01/12/2026 12:00:00", "01/12/2026 12:00"},
        // Other offsets are converted, whatever their form.
        TimeCase{"UTC", "2026-03-01T05:30:00+05:30", "01/03/2026 00:00:00", "01/03/2026 00:00"},
        TimeCase{"UTC", "2026-03-01T00:10:00+0100", "28/02/2026 23:10:00", "28/02/2026 23:10"},
        TimeCase{"UTC", "2024-03-01T00:10:00+01", "29/02/2024 23:10:00", "29/02/2024 23:10"},
        TimeCase{"UTC", "2026-01-01T00:00:00-00:30", "01/01/2026 00:30:00", "01/01/2026 00:30"},
        // The fraction is dropped, never rounded up into the next second or day.
        TimeCase{"UTC", "2026-12-31T23:59:59.9999+00:00", "31/12/2026 23:59:59", "31/12/2026 23:59"},
        TimeCase{"UTC", "2026-12-31T23:59:59.9999999", "31/12/2026 23:59:59", "31/12/2026 23:59"},
        // Without an offset the time is local already and is not moved.
        TimeCase{"Europe/Paris", "2026-01-31T23:30:00", "31/01/2026 23:30:00", "31/01/2026 23:30"},
        TimeCase{"Asia/Tokyo", "2026-01-31 23:30", "31/01/2026 23:30:00", "31/01/2026 23:30"},
        TimeCase{"Asia/Tokyo", "2026-01-31", "31/01/2026 00:00:00", "31/01/2026 00:00"},
        // Texts that are not times stand as they are.
        TimeCase{"UTC", "yesterday", "yesterday", "yesterday"},
        TimeCase{"UTC", "2026-02-30T00:00:00+00:00", "2026-02-30T00:00:00+00:00", "2026-02-30T00:00:00+00:00"},
        TimeCase{"UTC", "2026-01-31T24:00:00", "2026-01-31T24:00:00", "2026-01-31T24:00:00"},
        TimeCase{"UTC", " 2026-01-31", " 2026-01-31", " 2026-01-31"},
        TimeCase{"UTC", "2026-01-31T23:30:00+", "2026-01-31T23:30:00+", "2026-01-31T23:30:00+"},
        TimeCase{"UTC", "2026-01-31T23:30:00.", "2026-01-31T23:30:00.", "2026-01-31T23:30:00."}));

TEST(LocalTimeJson, NullAndNonTextValues) {
    test::TimeZoneGuard tz("UTC");
    EXPECT_EQ(local_time(Json()), "—");
    EXPECT_EQ(local_time_minutes(Json()), "—");
    EXPECT_EQ(local_time(Json("2026-01-31T23:30:00+00:00")), "31/01/2026 23:30:00");
    EXPECT_EQ(local_time(Json("")), "—");
    EXPECT_EQ(local_time(Json(5)), "5");
}

struct SizeCase {
    Json bytes;
    const char* text;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.bytes.dump(); }

class HumanSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(HumanSize, PicksTheUnitThenOneDecimal) { EXPECT_EQ(human_size(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, HumanSize,
    ::testing::Values(SizeCase{0, "0 B"}, SizeCase{1023, "1023 B"}, SizeCase{1024, "1.0 KB"},
                      SizeCase{1536, "1.5 KB"}, SizeCase{1048575, "1024.0 KB"}, SizeCase{1048576, "1.0 MB"},
                      SizeCase{1073741824, "1.0 GB"}, SizeCase{5497558138880LL, "5120.0 GB"},
                      // "%.1f" rounds the binary value half to even: 1.25 KB is exact and stays 1.2.
                      SizeCase{1280, "1.2 KB"}, SizeCase{1331, "1.3 KB"}, SizeCase{1023.9, "1023 B"},
                      SizeCase{Json(), "0 B"}, SizeCase{true, "0 B"},
                      SizeCase{std::uint64_t{18446744073709551615ULL}, "17179869184.0 GB"}));

}  // namespace
}  // namespace ravlo::gui
