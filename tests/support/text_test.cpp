/*
 * Checks the text helpers in two ways: against golden tables read from a JSON file, and against
 * short cases written out here. The golden strings are stored as hex and decoded first, because
 * JSON text cannot carry the invalid UTF-8 that some of them hold. The later tests fix the rules
 * for broken sequences, for splitting and joining, and for turning JSON values into text, whole
 * numbers or truth values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/text.h"

namespace ravlo {
namespace {

// Golden values made once with Python's str methods (tests/data/text/make_golden.py).
const Json& golden() {
    // Parsed on the first call only. The object then lives until the program ends, so callers may
    // keep references into it.
    static const Json data = [] {
        std::ifstream in(std::string(RAVLO_TEST_DATA_DIR) + "/text/text_golden.json");
        std::stringstream buffer;
        buffer << in.rdbuf();
        return Json::parse(buffer.str());
    }();
    return data;
}

// Turns each pair of hex digits into one byte: "4a" gives 74, the letter J. A last digit without a
// partner is ignored.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(Text, GoldenTrimCaseAndLines) {
    const Json& rows = golden().at("texts");
    // Guards against a table that was loaded but is nearly empty, for which the loop would pass
    // without checking much.
    ASSERT_GT(rows.size(), 40u);
    for (const Json& row : rows) {
        const std::string in = unhex(row.at("in"));
        SCOPED_TRACE(row.at("in").get<std::string>());
        EXPECT_EQ(trim(in), unhex(row.at("strip")));
        EXPECT_EQ(trim_left(in), unhex(row.at("lstrip")));
        EXPECT_EQ(trim_right(in), unhex(row.at("rstrip")));
        EXPECT_EQ(casefold(in), unhex(row.at("casefold")));
        EXPECT_EQ(to_lower(in), unhex(row.at("lower")));
        EXPECT_EQ(to_upper(in), unhex(row.at("upper")));
        EXPECT_EQ(code_point_length(in), row.at("len").get<std::size_t>());
        std::vector<std::string> expected;
        for (const Json& line : row.at("lines")) expected.push_back(unhex(line));
        EXPECT_EQ(split_lines(in), expected);
    }
}

TEST(Text, GoldenCharacterClasses) {
    const Json& rows = golden().at("classes");
    ASSERT_GT(rows.size(), 10000u);
    for (const Json& row : rows) {
        const auto cp = static_cast<char32_t>(row.at(0).get<std::uint32_t>());
        // Cast so that a failure shows the code point as a number.
        SCOPED_TRACE(static_cast<unsigned>(cp));
        EXPECT_EQ(is_unicode_space(cp), row.at(1).get<int>() == 1);
        EXPECT_EQ(is_letter_or_digit(cp), row.at(2).get<int>() == 1);
        EXPECT_EQ(is_digit(cp), row.at(3).get<int>() == 1);
    }
}

TEST(Text, GoldenUtf8Replacement) {
    for (const Json& row : golden().at("utf8")) {
        const std::string in = unhex(row.at("in"));
        SCOPED_TRACE(row.at("in").get<std::string>());
        EXPECT_EQ(sanitize_utf8(in), unhex(row.at("out")));
        // Decoding and encoding again must replace broken parts exactly as sanitize_utf8() does,
        // so both are held to the same expected bytes.
        EXPECT_EQ(to_utf8(to_u32(in)), unhex(row.at("out")));
        EXPECT_EQ(is_valid_utf8(in), row.at("valid").get<int>() == 1);
    }
}

TEST(Text, KnownFoldsAndTrims) {
    EXPECT_EQ(casefold("Straße"), "strasse");
    EXPECT_TRUE(equals_casefolded("STRASSE", "straße"));
    EXPECT_EQ(casefold("\u0130"), "i\u0307");  // capital I with dot: full folding, not Turkish
    EXPECT_EQ(casefold("\u0131"), "\u0131");   // dotless i stays
    EXPECT_EQ(to_upper("\u0131"), "I");
    EXPECT_EQ(to_lower("I"), "i");
    EXPECT_EQ(trim("\u00a0Acme Ltd\u3000"), "Acme Ltd");
    EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not white space
    EXPECT_TRUE(starts_with_casefolded("STRASSE 5", "straße"));
    EXPECT_FALSE(starts_with_casefolded("Acme", "acne"));
}

TEST(Text, AsciiCaseOnlyFoldsAToZ) {
    EXPECT_TRUE(equals_ignoring_ascii_case("Content-Type", "content-TYPE"));
    EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equals_ignoring_ascii_case("\u00c9", "\u00e9"));  // not ASCII: compared as bytes
    EXPECT_FALSE(equals_ignoring_ascii_case("STRASSE", "stra\u00dfe"));
    EXPECT_FALSE(equals_ignoring_ascii_case("pdf", "pdf "));
    EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));  // '[' + 32 is '{'
}

TEST(Text, CutsNeverSplitASequence) {
    // The literal is split before c because a hex escape takes in all hex digits that follow. The
    // text has 2 + 4 + 1 = 7 bytes but 4 code points.
    const std::string text = "ab\xF0\x9F\x99\x82" "c";  // a b U+1F642 c
    EXPECT_EQ(code_point_length(text), 4u);
    EXPECT_EQ(cut_code_points(text, 2), "ab");
    EXPECT_EQ(cut_code_points(text, 3), "ab\xF0\x9F\x99\x82");
    EXPECT_EQ(cut_code_points(text, 10), text);
    EXPECT_EQ(cut_code_points(text, 0), "");
    // A broken sequence counts as one character per maximal invalid part.
    EXPECT_EQ(code_point_length("a\xF0\x9F\x99"), 2u);
    // The three bytes of the cut-off sequence are one unit: the limit of 2 takes a and all of
    // them, and leaves b.
    EXPECT_EQ(cut_code_points("a\xF0\x9F\x99" "b", 2), "a\xF0\x9F\x99");
}

TEST(Text, InvalidUtf8IsReadAsReplacement) {
    EXPECT_EQ(to_u32("a\xFF" "b"), U"a\uFFFDb");
    // Case folding has to decode the text, so the broken byte comes out as U+FFFD. trim() and
    // split_lines() return parts of the input with such bytes unchanged.
    EXPECT_EQ(casefold("A\xFF"), "a\xEF\xBF\xBD");
    EXPECT_EQ(trim(" \xFF "), "\xFF");  // the bytes are kept; only white space goes
    // A lone 0x85 byte is a broken sequence, not the line break U+0085 (C2 85).
    EXPECT_EQ(split_lines("a\x85" "b"), (std::vector<std::string>{"a\x85" "b"}));
    // The closing \r ends the line "b" and adds no empty line after it. In the next case \r\n
    // counts as one break.
    EXPECT_EQ(split_lines("a\xC2\x85" "b\r"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_lines("\xFF\r\n\xFE"), (std::vector<std::string>{"\xFF", "\xFE"}));
    // Neither a surrogate nor a value above 0x10FFFF can be encoded in UTF-8, so both become
    // U+FFFD.
    EXPECT_EQ(to_utf8(char32_t{0xD800}), "\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8(char32_t{0x110000}), "\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8(U"\U0001F642"), "\xF0\x9F\x99\x82");
}

TEST(Text, SplitJoinReplace) {
    EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
    // An empty text still gives one piece, so the result is never an empty list here, unlike
    // split_words() for blanks alone.
    EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(split("a--b", "--"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(join({"a", "b", "c"}, "; "), "a; b; c");
    EXPECT_EQ(join({}, "; "), "");
    EXPECT_EQ(replace_all("a.b.c", ".", "\\"), "a\\b\\c");
    // Replacement runs from the left without overlap: the first two letters become b and the third
    // has no partner. An empty search text changes nothing.
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    // Words: any run of Unicode white space separates, none is kept; U+200B is no space.
    EXPECT_EQ(split_words(" a\xE3\x80\x80" "b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(split_words("\xC2\xA0 \n"), (std::vector<std::string>{}));
    EXPECT_EQ(split_words("a\xE2\x80\x8B" "b"), (std::vector<std::string>{"a\xE2\x80\x8B" "b"}));
}

TEST(Text, AsText) {
    // A string stands bare at the top level but is quoted inside an array. Objects keep the order
    // of insertion, b before a, and the largest unsigned 64-bit value must not turn negative.
    const struct {
        Json value;
        std::string text;
    } cases[] = {
        {"Acme", "Acme"},
        {nullptr, ""},
        {true, "True"},
        {false, "False"},
        {42, "42"},
        {-7, "-7"},
        {Json(18446744073709551615ull), "18446744073709551615"},
        {50.0, "50.0"},
        {0.85, "0.85"},
        {1e-05, "1e-05"},
        {Json::array({1, "a"}), "[1, \"a\"]"},
        {Json{{"b", 1}, {"a", true}}, "{\"b\": 1, \"a\": true}"},
    };
    for (const auto& c : cases) EXPECT_EQ(as_text(c.value), c.text) << c.value.dump();
}

TEST(Text, WholeNumbers) {
    // Accepted are integers and strings with one optional sign and ASCII digits, after white space
    // at the ends is removed, within the signed 64-bit range. The type decides before the value:
    // 3.0 and true are refused although they could be read as 3 and 1.
    const struct {
        Json value;
        std::optional<std::int64_t> number;
    } cases[] = {
        {42, 42},
        {-3, -3},
        {"42", 42},
        {" 42 ", 42},
        {"\u00a042\u3000", 42},
        {"+7", 7},
        {"-12", -12},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {Json(18446744073709551615ull), std::nullopt},
        {"1_0", std::nullopt},
        {"1 0", std::nullopt},
        {"2.9", std::nullopt},
        {2.9, std::nullopt},
        {3.0, std::nullopt},
        {true, std::nullopt},
        {false, std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
        {"\u0663", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
        {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_number(c.value), c.number) << c.value.dump();
}

TEST(Text, Truthiness) {
    // Strings and containers are judged by being empty, not by what they hold, so "0", "false" and
    // [0] are true. NaN is true because it does not equal zero.
    const struct {
        Json value;
        bool truth;
    } cases[] = {
        {false, false}, {nullptr, false}, {0, false}, {0.0, false}, {-0.0, false},
        {"", false}, {Json::array(), false}, {Json::object(), false},
        {true, true}, {1, true}, {-1, true}, {0.1, true}, {"0", true}, {"false", true},
        {Json::array({0}), true}, {Json{{"a", nullptr}}, true}, {Json(std::nan("")), true},
    };
    for (const auto& c : cases) EXPECT_EQ(truthy(c.value), c.truth) << c.value.dump();
}

}  // namespace
}  // namespace ravlo
