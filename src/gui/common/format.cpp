/*
 * Turns numbers, vocabulary keys and host reply values into the text the pages show. Word casing
 * splits the text into code points and maps them one by one through ICU's root locale, so the
 * user's language does not change the result. Fractional numbers all pass through format_fixed, on
 * which the percent and grouped forms build, so they round alike. The reply readers answer a value
 * of the wrong type with null, 0 or nullopt, which lets the result of reply_member go straight
 * into count_value or real_value.
 */
#include "gui/common/format.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "support/text.h"

namespace ravlo::gui {
namespace {

bool is_cased(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
}

bool is_case_ignorable(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

std::string from_icu(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The full title-case mapping of one code point (ß gives "Ss", ǆ gives "ǅ").
std::string title_case_of(char32_t c) {
    icu::UnicodeString s(static_cast<UChar32>(c));
    // One source character may become several, so without U_TITLECASE_NO_LOWERCASE the tail of
    // such a mapping could be changed again.
    s.toTitle(nullptr, icu::Locale::getRoot(),
              U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE);
    return from_icu(s);
}

// Capital sigma is small final sigma when a cased letter comes before it and none
// after it, case-ignorable characters skipped on both sides.
bool in_final_sigma_context(const std::u32string& text, std::size_t i) {
    // After the loop j - 1 is the nearest character that counts, or j is 0 when there is none. In
    // "ΟΔΟΣ" the sigma at 3 finds Ο before it and the end after it, so it is final.
    std::size_t j = i;
    while (j > 0 && is_case_ignorable(text[j - 1])) --j;
    if (j == 0 || !is_cased(text[j - 1])) return false;
    std::size_t k = i + 1;
    while (k < text.size() && is_case_ignorable(text[k])) ++k;
    return k == text.size() || !is_cased(text[k]);
}

// The full lower-case mapping of the code point at i, with the final-sigma rule.
std::string lower_case_at(const std::u32string& text, std::size_t i) {
    const char32_t c = text[i];
    // Sigma is decided here because ICU is handed a single code point below and cannot see its
    // neighbours.
    if (c == U'\u03A3') return to_utf8(in_final_sigma_context(text, i) ? U'\u03C2' : U'\u03C3');
    icu::UnicodeString s(static_cast<UChar32>(c));
    s.toLower(icu::Locale::getRoot());
    return from_icu(s);
}

std::string group_whole_digits(std::string_view digits) {
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The comma goes in where a multiple of three digits remains: with 7 digits before indexes
        // 1 and 4. The i > 0 test keeps "123456" from starting with a comma.
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::string title(std::string_view text) {
    const std::u32string points = to_u32(text);
    std::string out;
    bool previous_is_cased = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        out += previous_is_cased ? lower_case_at(points, i) : title_case_of(points[i]);
        // Taken from the source character, not from its mapped text. A digit, blank or hyphen is
        // not cased, so the letter after it starts a new word.
        previous_is_cased = is_cased(points[i]);
    }
    return out;
}

std::string capitalize(std::string_view text) {
    const std::u32string points = to_u32(text);
    std::string out;
    for (std::size_t i = 0; i < points.size(); ++i)
        out += i == 0 ? title_case_of(points[0]) : lower_case_at(points, i);
    return out;
}

std::string key_title(std::string_view key) {
    return title(replace_all(key, "_", " "));
}

std::string format_fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // printf treats a negative precision as if none were given, which would print six decimals.
    if (decimals < 0) decimals = 0;
    const int needed = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (needed <= 0) return {};
    // The first snprintf only measures, and its count leaves out the terminating NUL. The buffer
    // has one byte more for it, which the resize cuts off again.
    std::string out(static_cast<std::size_t>(needed) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
    out.resize(static_cast<std::size_t>(needed));
    return out;
}

std::string format_percent(double value, int decimals) {
    return format_fixed(value, decimals) + "%";
}

std::string format_fraction_percent(double fraction, int decimals) {
    return format_percent(fraction * 100.0, decimals);
}

std::string group_digits(std::int64_t value) {
    const bool negative = value < 0;
    // Through unsigned so that the smallest int64 has a magnitude too.
    const std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    // For -1000 the magnitude is 1000, giving "-1,000"; the sign is added after grouping so that
    // it is not counted as a digit.
    return (negative ? "-" : "") + group_whole_digits(std::to_string(magnitude));
}

std::string group_fixed(double value, int decimals) {
    std::string text = format_fixed(value, decimals);
    // "nan" and "inf" end in a letter and are returned ungrouped.
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.back())))) return text;
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.erase(0, 1);
    }
    // -1234.5 with 2 decimals arrives here as "1234.50" and splits into "1234" and ".50", giving
    // "-1,234.50". With 0 decimals there is no point and the whole text is grouped.
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string rest = point == std::string::npos ? "" : text.substr(point);
    return sign + group_whole_digits(whole) + rest;
}

const nlohmann::ordered_json& reply_member(const nlohmann::ordered_json& object, const char* name) {
    // Shared by every failed lookup and alive until the program ends. A found member is instead a
    // reference into the object, so the caller must keep that object alive and unchanged while
    // using it.
    static const nlohmann::ordered_json null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

std::int64_t count_value(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) {
        // is_number_integer holds for unsigned values too, so they are picked out first and capped
        // at INT64_MAX rather than wrapping to a negative count.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The bound lies just under 2^63 (about 9.22e18), so the cast below stays within range.
        // Larger floats, NaN and infinities give 0, unlike large integers, which are capped.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) {
        if (auto whole = whole_number(value)) return *whole;
    }
    return 0;
}

std::optional<double> real_value(const nlohmann::ordered_json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    // strtod alone would also accept "inf", "nan" and hexadecimal such as "0x10"; this filter
    // turns them away first.
    for (char c : text) {
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
              c == 'e' || c == 'E'))
            return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The end check refuses leftovers as in "1.2.3" or "5-", and ERANGE refuses values a double
    // cannot hold, such as "1e999". errno is cleared beforehand because strtod does not reset it
    // on success.
    if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
    return d;
}

std::int64_t round_half_even(double value) {
    // nearbyint follows the rounding mode, which is round-to-nearest-even unless changed.
    return static_cast<std::int64_t>(std::nearbyint(value));
}

}  // namespace ravlo::gui
