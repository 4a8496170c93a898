#pragma once
// Unicode text rules: trimming, code-point lengths and cuts, full case folding,
// line splitting, and the "as text" / whole-number / truth rules for JSON values.
// All texts are UTF-8; invalid sequences are read as U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlo {

using Json = nlohmann::ordered_json;

// Decoding and encoding; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t code_point);
std::string sanitize_utf8(std::string_view bytes);  // invalid sequences replaced by U+FFFD
bool is_valid_utf8(std::string_view bytes);

// Character classes (Unicode).
bool is_unicode_space(char32_t c);       // as Python's str.isspace
bool is_letter_or_digit(char32_t c);     // as Python's str.isalnum
bool is_digit(char32_t c);               // as Python's str.isdigit

// Unicode white space removed at both ends (Python str.strip()).
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);

// Length in code points; a cut to at most max code points, never splitting a sequence.
std::size_t code_point_length(std::string_view text);
std::string cut_code_points(std::string_view text, std::size_t max_code_points);

// Full Unicode case folding (ß -> ss), as Python's str.casefold; lower/upper as str.lower/str.upper.
std::string casefold(std::string_view text);
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool equals_casefolded(std::string_view a, std::string_view b);

// Lines split on every Unicode line break (Python str.splitlines()): \n \r \r\n \v \f
// \x1c \x1d \x1e \x85 \u2028 \u2029; no final empty line.
std::vector<std::string> split_lines(std::string_view text);
// Words separated by runs of Unicode white space (Python str.split()).
std::vector<std::string> split_words(std::string_view text);

// Plain helpers.
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
bool starts_with_casefolded(std::string_view text, std::string_view prefix);
// Equal but for the case of the ASCII letters A-Z (header names, host names, extensions).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// "As text" of a JSON value: a string as it is, null as "", true/false as "True"/"False",
// integers in decimal, floats as format_float (json_text.h), arrays and objects as compact JSON.
std::string as_text(const Json& value);

// A whole number: a JSON integer, or a text of ASCII digits with an optional sign after
// trimming. Anything else (2.9, true, "1_0", "") gives nullopt.
std::optional<std::int64_t> whole_number(const Json& value);

// JSON truthiness: false, null, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value);

}  // namespace ravlo
