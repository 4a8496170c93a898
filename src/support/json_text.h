#pragma once
// The one writer of JSON text where the exact text matters (files, stored columns,
// fingerprints). Always ASCII-only with lower-case \uXXXX escapes (surrogate pairs for
// code points above U+FFFF), invalid UTF-8 replaced by U+FFFD, floats in the shortest
// round-trip form laid out as 50.0, 0.85, 1e-05, 1e+16.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravlo {

using Json = nlohmann::ordered_json;

enum class JsonStyle {
    Indented,        // indent 2, "," at line ends and ": " (members in their own order)
    IndentedSorted,  // indent 2 as above, keys sorted at every level
    Compact,    // ", " and ": " on one line (members in their own order)
    Sorted,     // ", " and ": ", keys sorted at every level
    Canonical,  // "," and ":", keys sorted at every level
};

std::string json_text(const Json& value, JsonStyle style);
// The same layouts with non-ASCII characters written as they are when ascii_only is false
// (control characters, quotes and backslashes are still escaped).
std::string json_text(const Json& value, JsonStyle style, bool ascii_only);

// Shortest round-trip text of a double, laid out the way the stored files expect:
// 50.0, 0.85, 1e-05, 1e+16, -0.0, NaN, Infinity, -Infinity.
std::string format_float(double value);

// The deepest nesting of arrays and objects accepted in JSON text from outside (request
// bodies, provider replies, stored files). Deeper text is refused before it is parsed: the
// library's copy, comparison and output of a value recurse once per level.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Whether the arrays and objects of the text (strings skipped) nest deeper than max_depth.
// Looks at the brackets only; the text need not be valid JSON.
bool json_nested_deeper_than(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Parses UTF-8 JSON text; throws InputError with `what_for` in the message on bad text
// ("<what_for> is not valid JSON: <parser message>") and on text nested deeper than
// MAX_JSON_DEPTH ("<what_for> is nested more than 64 levels deep").
Json parse_json(std::string_view text, std::string_view what_for = "JSON");
// Json::parse for text from outside, with the same exception type (Json::parse_error), so
// that callers keep their handling; text nested deeper than MAX_JSON_DEPTH is such an
// error too, raised before anything is parsed.
Json parse_json_text(std::string_view text);

// The value of an optional as JSON: null when it is empty.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace ravlo
