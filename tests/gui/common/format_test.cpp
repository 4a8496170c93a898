// The expected texts come from Python 3 (str.title, str.capitalize, "%.*f", "{:,}",
// "{:.0%}") on this machine.
#include "gui/common/format.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ravlo::gui {
namespace {

using Json = nlohmann::ordered_json;

// One input and the result of both word functions for it, so each row also shows where title and
// capitalize differ.
struct WordCase {
    const char* text;
    const char* titled;
    const char* capitalized;
};

// A word for title starts at any letter that follows a non-letter, so apostrophes, hyphens and
// digits all break words: "a1b2c3" gives "A1B2C3". capitalize raises the first character alone and
// lowers the rest, giving "A1b2c3".
TEST(FormatWords, TitleAndCapitalizeFollowPython) {
    const WordCase cases[] = {
        {"profile extraction test", "Profile Extraction Test", "Profile extraction test"},
        {"SUCCESS", "Success", "Success"},
        {"they're here", "They'Re Here", "They're here"},
        {"1st place", "1St Place", "1st place"},
        {"hello-world", "Hello-World", "Hello-world"},
        {"", "", ""},
        {"mIxEd cAsE", "Mixed Case", "Mixed case"},
        {"a1b2c3", "A1B2C3", "A1b2c3"},
        {"über élan", "Über Élan", "Über élan"},
        {"\u01c6emal", "\u01c5emal", "\u01c5emal"},  // digraph takes its title form
        {"ßa", "Ssa", "Ssa"},
        {"straße", "Straße", "Straße"},
        {"ΣΑΣ ΟΔΟΣ", "Σας Οδος", "Σας οδος"},  // final sigma
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(title(c.text), c.titled) << c.text;
        EXPECT_EQ(capitalize(c.text), c.capitalized) << c.text;
    }
}

// Each underscore becomes one blank, with nothing trimmed or merged: "_x__y_" keeps its leading
// and trailing blank and the double one in the middle.
TEST(FormatWords, KeyTitleTurnsUnderscoresIntoBlanks) {
    EXPECT_EQ(key_title("keep_with_set"), "Keep With Set");
    EXPECT_EQ(key_title("profile_extraction_test"), "Profile Extraction Test");
    EXPECT_EQ(key_title("needs_changes"), "Needs Changes");
    EXPECT_EQ(key_title("_x__y_"), " X  Y ");
}

// The two texts of a row differ only where the rounded whole part has four or more digits.
struct FixedCase {
    double value;
    int decimals;
    const char* fixed;
    const char* grouped;
};

// Rounding works on the stored binary value, so 0.125, which is exact, is a true tie and gives
// 0.12. Grouping has to come after rounding: 999.996 at two decimals becomes 1000.00 first and
// only then gains its comma. A negative value that rounds to zero keeps its sign.
TEST(FormatNumbers, FixedRoundsAsPrintf) {
    const FixedCase cases[] = {
        {12.5, 0, "12", "12"},          // a tie goes to the even digit
        {13.5, 0, "14", "14"},
        {0.5, 0, "0", "0"},
        {1.5, 0, "2", "2"},
        {-0.5, 0, "-0", "-0"},
        {2.675, 2, "2.67", "2.67"},     // stored just below 2.675
        {0.125, 2, "0.12", "0.12"},
        {1.0, 4, "1.0000", "1.0000"},
        {0.00005, 4, "0.0001", "0.0001"},
        {0.000015, 4, "0.0000", "0.0000"},
        {0.004, 6, "0.004000", "0.004000"},
        {1234.5678, 2, "1234.57", "1,234.57"},
        {-1234567.891, 1, "-1234567.9", "-1,234,567.9"},
        {999.996, 2, "1000.00", "1,000.00"},
    };
    for (const FixedCase& c : cases) {
        EXPECT_EQ(format_fixed(c.value, c.decimals), c.fixed) << c.value;
        EXPECT_EQ(group_fixed(c.value, c.decimals), c.grouped) << c.value;
    }
    // Values that are not finite come out as words, without decimals or separators.
    EXPECT_EQ(format_fixed(std::numeric_limits<double>::quiet_NaN(), 2), "nan");
    EXPECT_EQ(format_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
    EXPECT_EQ(group_fixed(std::numeric_limits<double>::infinity(), 2), "inf");
}

// format_percent takes a value that is already a percentage, while format_fraction_percent
// multiplies by 100 first: 0.125 becomes 12.5, a tie, and ends as 12%.
TEST(FormatNumbers, PercentagesRoundHalfToEven) {
    EXPECT_EQ(format_percent(12.5), "12%");
    EXPECT_EQ(format_percent(13.5), "14%");
    EXPECT_EQ(format_percent(87.25, 1), "87.2%");
    EXPECT_EQ(format_fraction_percent(0.934), "93%");
    EXPECT_EQ(format_fraction_percent(0.125), "12%");
    EXPECT_EQ(format_fraction_percent(0.135), "14%");  // 13.500000000000002 after the product
    EXPECT_EQ(format_fraction_percent(0.005), "0%");
    EXPECT_EQ(format_fraction_percent(0.934, 1), "93.4%");
    EXPECT_EQ(format_fraction_percent(1.0, 1), "100.0%");
}

// The sign does not count as a digit, so -999 gets no comma. The smallest 64-bit value has no
// positive counterpart in its own type, so plain negation before grouping would overflow.
TEST(FormatNumbers, DigitsGroupInThrees) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {-1000, "-1,000"},
        {-999, "-999"},
        {1234567, "1,234,567"},
        {100000, "100,000"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(group_digits(value), text) << value;
}

// count_value cuts towards zero, so -12.9 gives -12, and answers 0 for whatever it can't read as a
// number, booleans included. An unsigned value too large for the signed result stops at the
// maximum instead of wrapping to a negative count.
TEST(FormatNumbers, ValuesFromHostReplies) {
    EXPECT_EQ(count_value(Json(1234)), 1234);
    EXPECT_EQ(count_value(Json(12.9)), 12);
    EXPECT_EQ(count_value(Json(-12.9)), -12);
    EXPECT_EQ(count_value(Json(" 42 ")), 42);
    EXPECT_EQ(count_value(Json()), 0);
    EXPECT_EQ(count_value(Json("4x")), 0);
    EXPECT_EQ(count_value(Json(true)), 0);
    EXPECT_EQ(count_value(Json::array()), 0);
    EXPECT_EQ(count_value(Json(std::numeric_limits<std::uint64_t>::max())),
              std::numeric_limits<std::int64_t>::max());

    // real_value keeps "no number" apart from zero by returning nullopt. Blanks around the text
    // are accepted, but trailing text rejects the whole value, and so does "nan".
    EXPECT_EQ(real_value(Json(0.25)), 0.25);
    EXPECT_EQ(real_value(Json(3)), 3.0);
    EXPECT_EQ(real_value(Json("0.004000")), 0.004);
    EXPECT_EQ(real_value(Json(" 1.5 ")), 1.5);
    EXPECT_EQ(real_value(Json("")), std::nullopt);
    EXPECT_EQ(real_value(Json("nan")), std::nullopt);
    EXPECT_EQ(real_value(Json("1.5 GBP")), std::nullopt);
    EXPECT_EQ(real_value(Json()), std::nullopt);
    EXPECT_EQ(real_value(Json(false)), std::nullopt);
}

// Ties go to the even neighbour on both sides of zero: 13.5 gives 14, and -2.5 gives -2, not -3.
TEST(Format, RoundsToWholeNumbersHalfToEven) {
    const std::pair<double, std::int64_t> cases[] = {
        {12.5, 12}, {13.5, 14}, {-2.5, -2}, {0.85 * 100, 85}, {0.855 * 100, 86}, {84.49, 84}, {0.0, 0}};
    for (const auto& [value, expected] : cases) EXPECT_EQ(round_half_even(value), expected) << value;
}

}  // namespace
}  // namespace ravlo::gui
