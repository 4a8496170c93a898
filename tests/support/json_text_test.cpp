/*
 * Checks the JSON writer and readers against golden texts, hand-written edge cases and round
 * trips. The golden tests share one parsed data file and compare the writer's output style by
 * style; the others build their values in place. Nesting depth is tested first through the counter
 * alone and then through both readers, which refuse deep or broken text with different exception
 * types. Apart from the constant golden data the tests share nothing and can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/errors.h"
#include "support/json_text.h"

namespace ravlo {
namespace {

// Golden texts made once with Python's json.dumps and repr (tests/data/json/make_golden.py).
const Json& golden() {
    // A missing file leaves the buffer empty, and parsing empty text throws, so the golden tests
    // cannot pass without their data.
    static const Json data = [] {
        std::ifstream in(std::string(RAVLO_TEST_DATA_DIR) + "/json/json_golden.json");
        std::stringstream buffer;
        buffer << in.rdbuf();
        return Json::parse(buffer.str());
    }();
    return data;
}

double from_le_hex(const std::string& hex) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // Bytes come lowest first: for 000000000000f03f the last pair, 3f, is shifted by 56 and f0
        // by 48, giving 0x3FF0000000000000, which is 1.0. The cast precedes the shift because
        // unsigned long may have only 32 bits.
        bits |= static_cast<std::uint64_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16)) << (8 * i);
    }
    return std::bit_cast<double>(bits);
}

TEST(JsonText, GoldenStyles) {
    const Json& rows = golden().at("values");
    ASSERT_GT(rows.size(), 15u);
    for (const Json& row : rows) {
        const Json value = Json::parse(row.at("input").get<std::string>());
        SCOPED_TRACE(row.at("input").get<std::string>());
        EXPECT_EQ(json_text(value, JsonStyle::Indented), row.at("indented").get<std::string>());
        EXPECT_EQ(json_text(value, JsonStyle::IndentedSorted), row.at("indented_sorted").get<std::string>());
        EXPECT_EQ(json_text(value, JsonStyle::Compact), row.at("compact").get<std::string>());
        EXPECT_EQ(json_text(value, JsonStyle::Sorted), row.at("sorted").get<std::string>());
        EXPECT_EQ(json_text(value, JsonStyle::Canonical), row.at("canonical").get<std::string>());
        EXPECT_EQ(json_text(value, JsonStyle::Indented, false), row.at("indented_unicode").get<std::string>());
    }
}

TEST(JsonText, GoldenFloats) {
    const Json& rows = golden().at("floats");
    ASSERT_GT(rows.size(), 700u);
    for (const Json& row : rows) {
        const double value = from_le_hex(row.at(0));
        SCOPED_TRACE(row.at(0).get<std::string>());
        EXPECT_EQ(format_float(value), row.at(2).get<std::string>());
        EXPECT_EQ(json_text(Json(value), JsonStyle::Canonical), row.at(2).get<std::string>());
    }
}

TEST(JsonText, KnownFloatLayouts) {
    // Exponents begin below 0.0001 and at 1e16: 0.0001 and 1e15 are written out, 1e-05 and 1e16
    // are not. Whole numbers keep a trailing .0.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {50.0, "50.0"}, {0.85, "0.85"}, {1e-05, "1e-05"}, {1e16, "1e+16"}, {0.0001, "0.0001"},
        {51.842333, "51.842333"}, {-0.0, "-0.0"}, {1e15, "1000000000000000.0"}, {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"}, {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"}, {NAN, "NaN"},
    };
    // Comparing text lets NaN and the sign of -0.0 be checked, which comparing doubles would not.
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

TEST(JsonText, InvalidUtf8IsReplaced) {
    Json value = Json::object();
    // FF cannot start a character, C3 lacks its second byte and F0 9F 99 its fourth; a cut
    // sequence gives one replacement, however many bytes it has. The literal is split before b,
    // which would otherwise be read as a further hex digit.
    value["k\xFF"] = "a\xC3" "b\xF0\x9F\x99";
    EXPECT_EQ(json_text(value, JsonStyle::Canonical), "{\"k\\ufffd\":\"a\\ufffdb\\ufffd\"}");
    EXPECT_EQ(json_text(value, JsonStyle::Compact, false), "{\"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
}

TEST(JsonText, EscapesAndSurrogatePairs) {
    // U+1F642 less 0x10000 is 0xF642; its top bits 0x3D and low ten bits 0x242 make the pair D83D
    // DE42.
    EXPECT_EQ(json_text(Json("\U0001F642\u00e9\x7f\x01"), JsonStyle::Compact), "\"\\ud83d\\ude42\\u00e9\\u007f\\u0001\"");
    EXPECT_EQ(json_text(Json(std::string("a\0b", 3)), JsonStyle::Compact), "\"a\\u0000b\"");
}

TEST(JsonText, SortedKeysAtEveryLevelKeepArrayOrder) {
    const Json value = Json::parse(R"({"b":{"z":1,"a":[{"y":2,"x":1},3]},"a":0})");
    EXPECT_EQ(json_text(value, JsonStyle::Canonical), R"({"a":0,"b":{"a":[{"x":1,"y":2},3],"z":1}})");
    // Compact keeps a blank after each comma and colon; Canonical is the style without them.
    EXPECT_EQ(json_text(value, JsonStyle::Compact), R"({"b": {"z": 1, "a": [{"y": 2, "x": 1}, 3]}, "a": 0})");
    EXPECT_EQ(json_text(Json::object(), JsonStyle::Indented), "{}");
    EXPECT_EQ(json_text(Json::array(), JsonStyle::Indented), "[]");
}

TEST(JsonText, TextReadsBackToTheSameValue) {
    const Json value = Json::parse(R"({"a":[0.1,1e-7,123456.789,-2,"x\u00e9"],"b":{"c":null}})");
    for (JsonStyle style : {JsonStyle::Indented, JsonStyle::IndentedSorted, JsonStyle::Compact,
                            JsonStyle::Sorted, JsonStyle::Canonical}) {
        // The members of this value are already in sorted order, so the sorting styles leave it
        // unchanged too.
        EXPECT_EQ(parse_json(json_text(value, style)), value);
    }
}

TEST(JsonText, ParseErrorsAreInputErrors) {
    EXPECT_EQ(parse_json(R"({"a": [1, 2]})")["a"][1], 2);
    for (const char* bad : {"", "{", "[1,]", "{'a': 1}", "\"\xFF\"", "nul"}) {
        try {
            parse_json(bad, "The lock file");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("The lock file is not valid JSON: parse error at line 1", 0), 0u)
                << e.what();
        }
    }
    // Member order is kept as written.
    const Json ordered = parse_json(R"({"z": 1, "a": 2})");
    EXPECT_EQ(ordered.begin().key(), "z");
}

// Text nested `levels` deep: arrays inside an object member.
std::string nested(std::size_t levels, char open = '[') {
    const char close = open == '[' ? ']' : '}';
    std::string inner;
    for (std::size_t i = 0; i < levels; ++i) inner += open == '[' ? "[" : "{\"k\":";
    inner += "1";
    for (std::size_t i = 0; i < levels; ++i) inner += close;
    return inner;
}

TEST(JsonText, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        const char* name;
        std::string text;
        bool too_deep;
    };
    // The default limit allows 64 levels. After 40 closed pairs the next 40 openers peak at 40,
    // where counting openers alone would reach 80.
    const Case cases[] = {
        {"64 arrays", nested(64), false},
        {"65 arrays", nested(65), true},
        {"65 objects", nested(65, '{'), true},
        {"brackets inside a string", "[\"" + std::string(200, '[') + "\"]", false},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(200, '{') + "\"]", false},
        {"closing brackets lower the depth", std::string(40, '[') + std::string(40, ']') + nested(40), false},
        {"unbalanced closers never go below zero", std::string(100, ']') + nested(64), false},
        {"60,000 levels", nested(60000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_nested_deeper_than(c.text), c.too_deep);
    }
}

TEST(JsonText, DeepTextIsRefusedBeforeParsing) {
    const std::string deep = "{\"a\": " + nested(60000) + "}";
    try {
        parse_json(deep, "The reply");
        FAIL() << "deep text was parsed";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "The reply is nested more than 64 levels deep");
    }
    // parse_json_text reports depth and syntax alike as the library's parse_error, while
    // parse_json throws InputError for both.
    EXPECT_THROW(parse_json_text(deep), Json::parse_error);
    EXPECT_THROW(parse_json_text("{\"a\": "), Json::parse_error);
    // Within the limit both parse as the library does.
    const Json value = parse_json_text(nested(63));
    EXPECT_EQ(value, Json::parse(nested(63)));
    EXPECT_EQ(parse_json(nested(64)), Json::parse(nested(64)));
}

}  // namespace
}  // namespace ravlo
