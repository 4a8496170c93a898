/*
 * Turns a JSON value into text in one of several layouts, formats doubles, and parses outside text
 * under a nesting limit. Writing starts in json_text, which maps the style to a Layout and hands
 * it to write_value; that function and the array and object writers call each other down the tree,
 * appending to one shared output string. Strings and keys go through write_string, and floats
 * through format_float. Both parsers scan the brackets before the library sees the text, and
 * differ in the exception they raise. There is no mutable shared state, so calls are independent.
 */
#include "support/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/text.h"

namespace ravlo {

namespace {

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out.push_back(HEX[(unit >> 12) & 0xF]);
    out.push_back(HEX[(unit >> 8) & 0xF]);
    out.push_back(HEX[(unit >> 4) & 0xF]);
    out.push_back(HEX[unit & 0xF]);
}

void write_string(std::string& out, std::string_view text, bool ascii_only) {
    out.push_back('"');
    const std::u32string points = to_u32(text);
    for (char32_t cp : points) {
        // Each "continue" goes on to the next code point of the loop, so only characters without a
        // short escape reach the range tests below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            append_u_escape(out, cp);
        } else if (cp < 0x7F) {
            out.push_back(static_cast<char>(cp));
        } else if (!ascii_only) {
            out += to_utf8(cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 | (v >> 10));
            append_u_escape(out, 0xDC00 | (v & 0x3FF));
        }
    }
    out.push_back('"');
}

// The defaults are the Compact style with ASCII-only output; layout_for changes only what another
// style needs.
struct Layout {
    bool indented = false;
    bool sorted = false;
    bool ascii_only = true;
    const char* item_separator = ", ";
    const char* key_separator = ": ";
};

void write_value(std::string& out, const Json& value, const Layout& layout, int depth);

// Does nothing for one-line layouts, so the array and object writers can call it unconditionally.
// Depth counts the enclosing containers: depth 2 indents by four blanks.
void newline(std::string& out, const Layout& layout, int depth) {
    if (!layout.indented) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_array(std::string& out, const Json& value, const Layout& layout, int depth) {
    // Returning before any newline call keeps an empty container on one line in the indented
    // layouts too.
    if (value.empty()) {
        out += "[]";
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const Json& element : value) {
        if (!first) out += layout.item_separator;
        first = false;
        newline(out, layout, depth + 1);
        write_value(out, element, layout, depth + 1);
    }
    newline(out, layout, depth);
    out.push_back(']');
}

void write_object(std::string& out, const Json& value, const Layout& layout, int depth) {
    if (value.empty()) {
        out += "{}";
        return;
    }
    // Keys are written as sanitised UTF-8, so sorting the sanitised bytes sorts by code point.
    std::vector<std::pair<std::string, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Holds pointers to the values instead of copying subtrees; they stay valid because value
        // is not changed while it is written.
        members.emplace_back(sanitize_utf8(it.key()), &it.value());
    }
    if (layout.sorted) {
        // Two different raw keys can become equal once sanitised. Both are still written, and the
        // stable sort keeps them in their original order.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
        if (!first) out += layout.item_separator;
        first = false;
        newline(out, layout, depth + 1);
        write_string(out, key, layout.ascii_only);
        out += layout.key_separator;
        write_value(out, *member, layout, depth + 1);
    }
    newline(out, layout, depth);
    out.push_back('}');
}

void write_value(std::string& out, const Json& value, const Layout& layout, int depth) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Kept apart from the signed case so that values above the int64 maximum keep their
        // magnitude.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += format_float(value.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), layout.ascii_only);
            return;
        case Json::value_t::array:
            write_array(out, value, layout, depth);
            return;
        case Json::value_t::object:
            write_object(out, value, layout, depth);
            return;
        case Json::value_t::binary: {
            // Binary values have no JSON text; they are written as a list of byte values.
            Json bytes = Json::array();
            for (auto b : value.get_binary()) bytes.push_back(static_cast<int>(b));
            write_array(out, bytes, layout, depth);
            return;
        }
    }
}

Layout layout_for(JsonStyle style, bool ascii_only) {
    Layout layout;
    layout.ascii_only = ascii_only;
    switch (style) {
        case JsonStyle::Indented:
            layout.indented = true;
            // A line break follows each comma here, so the default ", " would leave a trailing
            // blank on every line.
            layout.item_separator = ",";
            break;
        case JsonStyle::IndentedSorted:
            layout.indented = true;
            layout.sorted = true;
            layout.item_separator = ",";
            break;
        case JsonStyle::Compact:
            break;
        case JsonStyle::Sorted:
            layout.sorted = true;
            break;
        case JsonStyle::Canonical:
            layout.sorted = true;
            layout.item_separator = ",";
            layout.key_separator = ":";
            break;
    }
    return layout;
}

}  // namespace

std::string json_text(const Json& value, JsonStyle style) {
    return json_text(value, style, true);
}

std::string json_text(const Json& value, JsonStyle style, bool ascii_only) {
    std::string out;
    write_value(out, value, layout_for(style, ascii_only), 0);
    return out;
}

// Takes the shortest digits from to_chars and places the decimal point itself. For 0.85 the text
// "8.5e-01" gives digits "85" and decimal_point 0, which is laid out as "0." followed by "85".
std::string format_float(double value) {
    // Non-finite values must leave here, since their to_chars text has no exponent for the code
    // below to split off.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Negative zero compares equal to 0.0, so only the sign bit tells the two apart.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: "-d.ddde[+-]x".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, e_pos);
    // The copy into a string gives atoi the terminator that a view lacks; atoi accepts the
    // explicit sign, as in "+16" or "-05".
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    const int decimal_point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());

    // Positional form covers exponents -4 to 15: 0.0001 has decimal_point -3 and stays positional,
    // while 0.00001 has -4 and becomes 1e-05. At the upper end 1e15 is written out in full and
    // 1e16 becomes 1e+16.
    if (decimal_point > -4 && decimal_point <= 16) {
        if (decimal_point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decimal_point), '0');
            out += digits;
        } else if (decimal_point >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(decimal_point - count), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: "125" with decimal_point 2 becomes "12.5".
            out += digits.substr(0, static_cast<std::size_t>(decimal_point));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(decimal_point));
        }
        return out;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    const int shown = decimal_point - 1;
    // The exponent has a sign and at least two digits; a longer one is not cut, as in 1e-100.
    out += fmt::format("e{}{:02d}", shown < 0 ? '-' : '+', shown < 0 ? -shown : shown);
    return out;
}

// One pass without recursion, so very deep input cannot exhaust the stack here. It does not check
// that a closing bracket matches the kind of the opening one.
bool json_nested_deeper_than(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Depth equal to max_depth is accepted: with a limit of 64 the 65th open bracket ends
            // the scan.
            if (++depth > max_depth) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

Json parse_json_text(std::string_view text) {
    if (json_nested_deeper_than(text)) {
        // Uses the library's own factory with its syntax error id 101, so the exception has the
        // usual type and message tag.
        throw Json::parse_error::create(
            101, 0, fmt::format("syntax error: nested more than {} levels deep", MAX_JSON_DEPTH), nullptr);
    }
    return Json::parse(text.begin(), text.end());
}

Json parse_json(std::string_view text, std::string_view what_for) {
    // Must come before the parse, and stands outside the try block because its InputError already
    // has its final wording.
    if (json_nested_deeper_than(text)) {
        throw InputError(fmt::format("{} is nested more than {} levels deep", what_for, MAX_JSON_DEPTH));
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
        std::string_view message = e.what();
        if (message.starts_with("[json.exception.")) {
            // The tag ends at the first "] ", and both characters are dropped with it. If that end
            // is not found, the message is kept whole.
            const std::size_t close = message.find("] ");
            if (close != std::string_view::npos) message.remove_prefix(close + 2);
        }
        throw InputError(fmt::format("{} is not valid JSON: {}", what_for, message));
    }
}

}  // namespace ravlo
