#pragma once
// Number and word formatting for the texts the pages show. The page texts follow
// Python's formatting rules, which differ from Qt's and the C++ library's in small
// ways that users see (12.5 rounds to 12, "Needs_changes" becomes "Needs Changes"),
// so every page formats through these helpers rather than QString::number or QLocale.
// Widget-free and thread-free: plain UTF-8 strings in and out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravlo::gui {

// Python's str.title(): a letter that follows a cased letter is made small, any other
// letter takes its title case, so "profile extraction test" gives "Profile Extraction
// Test", "needs-changes" gives "Needs-Changes" and "1st" gives "1St". Use it for keys
// shown "with each word capitalised".
std::string title(std::string_view text);

// Python's str.capitalize(): the first character in title case, all the rest small
// ("dRAFT" gives "Draft"). Use it for a value shown "with its first letter capitalised".
std::string capitalize(std::string_view text);

// A vocabulary key as a label: underscores become blanks, then title()
// ("keep_with_set" gives "Keep With Set").
std::string key_title(std::string_view key);

// printf's "%.Nf": the exact binary value rounded to N decimals, ties to even
// (2.675 gives "2.67" because it is stored just below; 0.125 with 2 gives "0.12").
// NaN gives "nan", infinities "inf" and "-inf", as Python writes them.
std::string format_fixed(double value, int decimals);

// A value that is already in percent, rounded as format_fixed and followed by "%"
// (12.5 gives "12%", 13.5 gives "14%"). Use it for zoom and other percentages.
std::string format_percent(double value, int decimals = 0);

// Python's "{:.N%}": a fraction multiplied by 100, then as format_percent
// (0.934 gives "93%"). Use it for confidences stored as fractions.
std::string format_fraction_percent(double fraction, int decimals = 0);

// Python's round() to a whole number: the exact binary value, ties to even
// (12.5 gives 12, 13.5 gives 14, 0.85 * 100 gives 85). Use it for whole numbers shown in
// spin boxes and counts derived from fractions.
std::int64_t round_half_even(double value);

// Python's "{:,}": digits grouped in threes with commas ("1,234,567", "-1,000").
std::string group_digits(std::int64_t value);

// Python's "{:,.Nf}": format_fixed with the whole part grouped ("1,234.50").
std::string group_fixed(double value, int decimals);

// A member of a host reply object; null when the reply is not an object or lacks it.
const nlohmann::ordered_json& reply_member(const nlohmann::ordered_json& object, const char* name);

// A count taken from a host reply for grouping: a JSON integer, a whole float
// (truncated toward zero, as Python's int()), or a text of ASCII digits; null,
// a missing member or anything else counts as 0.
std::int64_t count_value(const nlohmann::ordered_json& value);

// A real number taken from a host reply: a JSON number, or a text that reads
// wholly as a decimal number ("0.004000"). Anything else is nullopt.
std::optional<double> real_value(const nlohmann::ordered_json& value);

}  // namespace ravlo::gui
