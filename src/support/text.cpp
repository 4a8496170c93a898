/*
 * Decodes, validates, trims, cuts, splits and compares UTF-8 text, and reads JSON values as text,
 * whole numbers or truth values. Scanners such as trim, split_lines and code_point_length walk the
 * bytes through decode_one, which reports how far to step and whether the bytes were valid, so
 * they agree on where a character ends. Case changes go through ICU by way of to_icu, which cleans
 * the bytes first, and from_icu. split, join and replace_all compare raw bytes and decode nothing.
 * The functions keep no state between calls, so no order of calls is needed.
 */
#include "support/text.h"

#include <charconv>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "support/json_text.h"

namespace ravlo {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at text[pos], following the "maximal subpart" practice: an
// invalid or truncated sequence yields one U+FFFD for its longest valid prefix (at least
// one byte). Returns the code point and sets `length` to the bytes consumed.
char32_t decode_one(std::string_view text, std::size_t pos, std::size_t& length, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    valid = true;
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only start an overlong form of a value below 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // A lower second byte after E0 would be an overlong form of a value below 0x800. After ED,
        // a second byte from A0 up would give a surrogate: ED A0 80 would decode to U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // F0 needs 90 or more to reach 0x10000, and F4 stops at 8F because F4 8F BF BF is
        // U+10FFFF, the last code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence, so it is
        // consumed alone and decoding resumes at the next byte.
        length = 1;
        valid = false;
        return REPLACEMENT;
    }
    std::size_t i = 1;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC. Only
    // the second byte has the narrowed range.
    for (; i <= need; ++i) {
        if (pos + i >= text.size()) break;
        const unsigned char b = byte(pos + i);
        const unsigned char l = i == 1 ? lo : 0x80;
        const unsigned char h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    // An early stop leaves i at the number of bytes accepted, lead byte included. E2 82 41 stops
    // at i = 2, so 41 is decoded next as a character of its own. The length is at least 1, which
    // is what lets the callers' loops end.
    if (i <= need) {
        length = i;
        valid = false;
        return REPLACEMENT;
    }
    length = need + 1;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced before
    // encoding and the output stays valid.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

icu::UnicodeString to_icu(std::string_view text) {
    // Cleaning first means invalid bytes are replaced by the rule of decode_one, whatever ICU
    // would do with them.
    const std::string clean = sanitize_utf8(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Byte offsets of the first and one-past-last code points that are not white space.
std::size_t first_non_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 0;
        bool valid = true;
        const char32_t cp = decode_one(text, pos, len, valid);
        // Invalid bytes count as text, so trimming stops at them and leaves them in place.
        if (!valid || !is_unicode_space(cp)) break;
        pos += len;
    }
    return pos;
}

// Scans forward and remembers the end of the last character that is not white space. For "a b "
// from 0, end becomes 1, then 3, and the last space leaves it there. When nothing but white space
// follows, the result is from itself.
std::size_t end_non_space(std::string_view text, std::size_t from) {
    std::size_t end = from;
    std::size_t pos = from;
    while (pos < text.size()) {
        std::size_t len = 0;
        bool valid = true;
        const char32_t cp = decode_one(text, pos, len, valid);
        pos += len;
        if (!valid || !is_unicode_space(cp)) end = pos;
    }
    return end;
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    // The byte count is an upper bound, because each decoded code point consumes at least one
    // byte.
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        std::size_t len = 0;
        bool valid = true;
        out.push_back(decode_one(utf8, pos, len, valid));
        pos += len;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

std::string to_utf8(char32_t code_point) {
    std::string out;
    append_utf8(out, code_point);
    return out;
}

std::string sanitize_utf8(std::string_view bytes) {
    // Valid input is copied unchanged; only damaged input pays for the decoding and encoding round
    // trip.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return to_utf8(to_u32(bytes));
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII bytes are complete characters, so they skip the decoder.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t len = 0;
        bool valid = true;
        decode_one(bytes, pos, len, valid);
        if (!valid) return false;
        pos += len;
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    // Characters of bidirectional class WS, B or S, or of category Zs.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F:
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+200B, the zero width space, lies just outside this range and is not treated as
            // white space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_letter_or_digit(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    switch (u_charType(cp)) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            break;
    }
    // The numeric type lets in digits and other number characters that are not letters by
    // category, such as ½.
    return u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_digit(char32_t c) {
    const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    // Narrower than is_letter_or_digit: superscript two has the digit type and passes, while ½ is
    // merely numeric and does not.
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

std::string trim(std::string_view text) {
    const std::size_t start = first_non_space(text);
    // The second scan starts at start, so the length cannot go below zero. For text of white space
    // alone both offsets equal the text size and the result is empty.
    return std::string(text.substr(start, end_non_space(text, start) - start));
}

std::string trim_left(std::string_view text) {
    return std::string(text.substr(first_non_space(text)));
}

std::string trim_right(std::string_view text) {
    return std::string(text.substr(0, end_non_space(text, 0)));
}

std::size_t code_point_length(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 0;
        bool valid = true;
        // An invalid sequence counts as one, so the count equals the size of to_u32 for the same
        // text.
        decode_one(text, pos, len, valid);
        pos += len;
        ++count;
    }
    return count;
}

std::string cut_code_points(std::string_view text, std::size_t max_code_points) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < max_code_points) {
        std::size_t len = 0;
        bool valid = true;
        decode_one(text, pos, len, valid);
        pos += len;
        ++count;
    }
    // pos rests on a sequence boundary here. With a maximum of 2, "é1x" is cut after three bytes.
    // Invalid bytes before the cut are copied as they are, not replaced.
    return std::string(text.substr(0, pos));
}

std::string casefold(std::string_view text) {
    icu::UnicodeString s = to_icu(text);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return from_icu(s);
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString s = to_icu(text);
    // The root locale keeps the result independent of the process's default locale; Turkish rules,
    // for one, treat the letter i differently.
    s.toLower(icu::Locale::getRoot());
    return from_icu(s);
}

std::string to_upper(std::string_view text) {
    icu::UnicodeString s = to_icu(text);
    s.toUpper(icu::Locale::getRoot());
    return from_icu(s);
}

bool equals_casefolded(std::string_view a, std::string_view b) {
    // Folding does not normalize: é as one code point and e followed by a combining accent still
    // compare as different.
    return casefold(a) == casefold(b);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = 0;
        bool valid = true;
        const char32_t cp = decode_one(text, pos, len, valid);
        bool is_break = false;
        std::size_t break_len = len;
        if (valid) {
            switch (cp) {
                case '\r':
                    is_break = true;
                    // A carriage return takes a following line feed with it, or "a\r\nb" would
                    // yield an empty line between "a" and "b". Looking at the raw byte is enough,
                    // since an ASCII byte never occurs inside a longer sequence.
                    if (pos + 1 < text.size() && text[pos + 1] == '\n') break_len = 2;
                    break;
                case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
                case 0x85: case 0x2028: case 0x2029:
                    is_break = true;
                    break;
                default:
                    break;
            }
        }
        if (is_break) {
            // The line is copied without its break, and two breaks in a row give an empty line.
            lines.emplace_back(text.substr(start, pos - start));
            pos += break_len;
            start = pos;
        } else {
            pos += len;
        }
    }
    // Text after the last break forms a line only if there is some: "a\n" gives one line and an
    // empty text gives none.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::u32string current;
    // Words are rebuilt from code points, so invalid bytes come out as U+FFFD, whereas split_lines
    // copies them unchanged.
    for (char32_t c : to_u32(text)) {
        if (is_unicode_space(c)) {
            if (!current.empty()) words.push_back(to_utf8(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) words.push_back(to_utf8(current));
    return words;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    // An empty separator would be found at start each time without moving on, and the loop would
    // not end.
    if (separator.empty()) {
        parts.emplace_back(text);
        return parts;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            // The remainder is added even when empty, so "a," split at "," gives "a" and "", and
            // an empty text gives one empty part.
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty search text would match without advancing, so the text is returned unchanged.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(from, start);
        if (found == std::string_view::npos) break;
        out.append(text.substr(start, found - start));
        out.append(to);
        // The search resumes after the match in the source, so inserted text is not searched
        // again. Replacing "aa" by "b" in "aaa" gives "ba".
        start = found + from.size();
    }
    out.append(text.substr(start));
    return out;
}

bool starts_with_casefolded(std::string_view text, std::string_view prefix) {
    // Both sides are folded before comparing because folding can change lengths: "ß" starts with
    // "s" here, since it folds to "ss".
    return casefold(text).starts_with(casefold(prefix));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Lowering maps one byte to one byte, so texts of different sizes cannot be equal. Bytes
    // outside A-Z, including those of multibyte characters, must match exactly.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string as_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get_ref<const std::string&>();
        case Json::value_t::null:
            return "";
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return format_float(value.get<double>());
        default:
            return json_text(value, JsonStyle::Compact);
    }
}

std::optional<std::int64_t> whole_number(const Json& value) {
    if (value.is_number_integer()) {
        // is_number_integer is true for unsigned values too, and these can exceed the int64 range,
        // so they are checked before the cast.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    // Floats are refused even when they have no fraction, such as 2.0.
    if (!value.is_string()) return std::nullopt;
    const std::string text = trim(value.get_ref<const std::string&>());
    std::string_view digits = text;
    bool negative = false;
    // One sign is removed at most: "+-5" leaves "-5", which the digit check refuses, and a lone
    // sign leaves nothing.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Accumulate as a negative number so that the smallest int64 fits.
    std::int64_t result = 0;
    for (char c : digits) {
        const int d = c - '0';
        // Division truncates toward zero, which makes this the exact limit for result * 10 - d.
        // With result at -922337203685477580, d = 8 passes and reaches the int64 minimum, while d
        // = 9 gives a limit of -922337203685477579 and is refused before anything overflows.
        if (result < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
        result = result * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" is refused while the
        // same digits with a minus sign are accepted.
        if (result == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        result = -result;
    }
    return result;
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN counts as true, as in Python
        case Json::value_t::string:
            // Only the length counts, so "0", "false" and a single space are all true.
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            // Elements are not looked at: an array holding just null is true.
            return !value.empty();
        case Json::value_t::binary:
            return !value.get_binary().empty();
        default:
            return false;
    }
}

}  // namespace ravlo
