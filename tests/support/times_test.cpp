/*
 * Checks the time helpers against stored golden data, hand-picked edge cases and real files.
 * Expected ISO and local texts come from one JSON file, with times held as microseconds since the
 * Unix epoch. The clock, the sleeper and the TZ variable are process-wide state, so tests that
 * replace the clock or sleeper put the real one back by passing nullptr before they end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/errors.h"
#include "fixtures/guards.h"
#include "fixtures/temp_dir.h"
#include "support/times.h"

namespace ravlo {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::microseconds;

// Golden texts made once with Python's datetime (tests/data/times/make_golden.py).
const Json& golden() {
    // Parsed on the first call and shared by later ones. If the file can't be opened the buffer
    // stays empty and the parse throws, so the calling test fails instead of looping over nothing.
    static const Json data = [] {
        std::ifstream in(std::string(RAVLO_TEST_DATA_DIR) + "/times/times_golden.json");
        std::stringstream buffer;
        buffer << in.rdbuf();
        return Json::parse(buffer.str());
    }();
    return data;
}

TimePoint at_us(std::int64_t us) { return TimePoint{microseconds{us}}; }


TEST(Times, GoldenIsoTexts) {
    for (const Json& row : golden().at("iso")) {
        const auto us = row.at(0).get<std::int64_t>();
        const auto text = row.at(1).get<std::string>();
        EXPECT_EQ(iso_utc(at_us(us)), text);
        // The same row is read backwards, so formatting and parsing must be exact inverses down to
        // the microsecond.
        EXPECT_EQ(parse_iso(text), at_us(us)) << text;
    }
}

TEST(Times, GoldenParsedTexts) {
    for (const Json& row : golden().at("parsed")) {
        const auto text = row.at(0).get<std::string>();
        EXPECT_EQ(parse_iso(text), at_us(row.at(1).get<std::int64_t>())) << text;
    }
}

TEST(Times, RefusedIsoTexts) {
    // Near misses of valid input: a day that February lacks, hour 24, a seventh fraction digit, an
    // offset sign without digits, and a trailing space after an otherwise complete text.
    for (const char* bad : {"", "2026", "2026-13-01", "2026-02-30", "2026-05-01T", "2026-05-01T24:00:00",
                            "2026-05-01T10:60:00", "2026-05-01T10:20:30.", "2026-05-01T10:20:30.1234567",
                            "2026-05-01T10:20:30+", "2026-05-01T10:20:30 UTC", "2026-05-01T10:20:30+25:00",
                            "26-05-01", "2026/05/01", "not a time", "2026-05-01T10:20:30+00:00 "}) {
        EXPECT_EQ(parse_iso(bad), std::nullopt) << bad;
    }
}

TEST(Times, GoldenLocalStampsAcrossZonesAndDst) {
    test::TimeZoneGuard guard;
    const Json& formats = golden().at("formats");
    std::size_t checked = 0;
    for (const Json& row : golden().at("local")) {
        setenv("TZ", row.at(0).get<std::string>().c_str(), 1);
        const TimePoint time = at_us(row.at(1).get<std::int64_t>());
        for (std::size_t i = 0; i < formats.size(); ++i) {
            // The expected texts in column 2 run parallel to the formats list, so index i must
            // mean the same format in both.
            EXPECT_EQ(local_stamp(time, formats.at(i).get<std::string>()), row.at(2).at(i).get<std::string>())
                << row.at(0) << " " << row.at(1) << " " << formats.at(i);
            ++checked;
        }
    }
    // Without this count, an empty or shortened golden table would let the loops pass while
    // checking little or nothing.
    EXPECT_GT(checked, 1000u);
}

TEST(Times, LondonClockChange) {
    test::TimeZoneGuard guard;
    setenv("TZ", "Europe/London", 1);
    // 2026-03-29 01:00 UTC: the clocks go from 01:00 GMT to 02:00 BST.
    EXPECT_EQ(local_stamp(*parse_iso("2026-03-29T00:59:59.5+00:00"), "%H:%M:%S,%f %Z"), "00:59:59,500000 GMT");
    // Half a second after the previous instant, the local hour jumps from 00 to 02 and the zone
    // name changes with it.
    EXPECT_EQ(local_stamp(*parse_iso("2026-03-29T01:00:00+00:00"), "%H:%M:%S %Z"), "02:00:00 BST");
    EXPECT_EQ(local_stamp(at_us(0), ""), "");
}

TEST(Times, InjectedClockAndSleeper) {
    const TimePoint fixed = at_us(1777630830000000);
    // The lambda holds a reference to a local, so the clock must be reset before this test
    // returns.
    set_clock([&] { return fixed; });
    EXPECT_EQ(now(), fixed);
    EXPECT_EQ(utc_now_text(), "2026-05-01T10:20:30+00:00");
    set_clock(nullptr);
    const auto real = now();
    // A loose lower bound, ten 365-day years before the fixed time, shows that a plausible real
    // clock is back without depending on today's date.
    EXPECT_GT(real, fixed - std::chrono::hours(24 * 365 * 10));
    EXPECT_NE(real, fixed);

    std::vector<std::chrono::milliseconds> slept;
    set_sleeper([&](std::chrono::milliseconds d) { slept.push_back(d); });
    const auto before = std::chrono::steady_clock::now();
    sleep_for(std::chrono::milliseconds(60000));
    // A real sleep would take the full minute, so finishing within five seconds shows that only
    // the injected sleeper ran.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(60000)}));
    set_sleeper(nullptr);
    const auto start = std::chrono::steady_clock::now();
    sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Times, ClockMayBeReadFromManyThreads) {
    set_clock([] { return at_us(42); });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                const auto v = now();
                // A reader may see the old or the new clock depending on timing; any other value
                // counts as an error.
                if (v != at_us(42) && v != at_us(43)) ++wrong;
            }
        });
    }
    // Replaces the clock repeatedly while the readers are running, so reads and writes of the
    // shared clock overlap.
    for (int i = 0; i < 100; ++i) set_clock([] { return at_us(43); });
    // Joining must come before the reset, or a late reader would get the real time and count it as
    // wrong.
    for (auto& t : threads) t.join();
    set_clock(nullptr);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Times, FileModificationTimeKeepsNanoseconds) {
    test::TempDir dir;
    const auto file = dir.write("a.pdf", "x");
    // 2026-05-01T10:20:30.123456789Z
    const struct timespec times[2] = {{1777630830, 123456789}, {1777630830, 123456789}};
    // The second timespec entry sets the modification time, the first the access time. The checks
    // below depend on it, hence the assert.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(file_mtime_ns(file), 1777630830123456789LL);
    // Microseconds can't hold the last three digits, so 123456789 ns is cut to 123456 us.
    EXPECT_EQ(file_mtime(file), at_us(1777630830123456));
    EXPECT_EQ(file_mtime_text(file), "2026-05-01T10:20:30.123456+00:00");
    EXPECT_EQ(from_unix_ns(1777630830123456789LL), at_us(1777630830123456));
    // Rounding goes down, not towards zero: -1 ns becomes -1 us, where plain integer division
    // would give 0.
    EXPECT_EQ(from_unix_ns(-1), at_us(-1));
    EXPECT_EQ(timespec_ns(times[0]), 1777630830123456789LL);
    EXPECT_EQ(timespec_ns({-1, 999999999}), -1);  // a second before the epoch plus its nanoseconds

    const struct timespec whole[2] = {{1777630830, 999}, {1777630830, 999}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), whole, 0), 0);
    // 999 ns is less than one microsecond, so nothing remains after the cut and the text has no
    // fraction part.
    EXPECT_EQ(file_mtime_text(file), "2026-05-01T10:20:30+00:00");

    EXPECT_THROW(file_mtime_ns(dir / "missing.pdf"), RuntimeFailure);
    // Here the path runs through a regular file instead of naming an absent one, and this must
    // raise the same exception type.
    EXPECT_THROW(file_mtime_text(dir / "a.pdf" / "below"), RuntimeFailure);
}

}  // namespace
}  // namespace ravlo
