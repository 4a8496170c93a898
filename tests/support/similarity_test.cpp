#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/similarity.h"
#include "support/text.h"

namespace ravlo {
namespace {

// Ratios made once with difflib.SequenceMatcher(None, a, b).ratio()
// (tests/data/similarity/make_golden.py): short names, both argument orders, and texts of
// 200+ characters where the junk heuristic changes the result.
TEST(Similarity, GoldenRatiosMatchExactly) {
    std::ifstream in(std::string(RAVLO_TEST_DATA_DIR) + "/similarity/similarity_golden.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto rows = nlohmann::json::parse(buffer.str());
    ASSERT_GT(rows.size(), 300u);
    for (const auto& row : rows) {
        const auto a = row.at(0).get<std::string>();
        const auto b = row.at(1).get<std::string>();
        const double expected = row.at(2).get<double>();
        EXPECT_EQ(similarity_ratio(a, b), expected) << "a=\"" << a << "\" b=\"" << b << "\" " << row.at(3);
        EXPECT_EQ(similarity_ratio(to_u32(a), to_u32(b)), expected);
    }
}

TEST(Similarity, KnownCustomerExamples) {
    EXPECT_NEAR(similarity_ratio("jet fabrications", "jay fabrications"), 0.875, 1e-12);
    EXPECT_NEAR(similarity_ratio("jet", "jay"), 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(similarity_ratio("north steel", "north steels"), 22.0 / 23.0, 1e-12);
    EXPECT_EQ(similarity_ratio("", ""), 1.0);
    EXPECT_EQ(similarity_ratio("abc", ""), 0.0);
}

TEST(Similarity, OrderMattersThroughTieBreaks) {
    // The first longest match found in the first text decides what remains to match.
    EXPECT_EQ(similarity_ratio("tide", "diet"), 0.25);
    EXPECT_EQ(similarity_ratio("diet", "tide"), 0.5);
}

TEST(Similarity, PopularCharactersOfLongTextsCannotStartAMatch) {
    // In a 303-character text "x" is popular, so only "abc" matches.
    const std::string a = "xxxxxxxxxxabc";
    const std::string b = "abc" + std::string(300, 'x');
    EXPECT_EQ(similarity_ratio(a, b), 2.0 * 3 / (13 + 303));
    // With the long text first nothing is popular in the short one.
    EXPECT_EQ(similarity_ratio(b, a), 2.0 * 10 / (13 + 303));
    // Code points, not bytes: an emoji counts as one character.
    EXPECT_EQ(matching_characters(U"a\U0001F642b", U"ab\U0001F642"), 2u);
}

}  // namespace
}  // namespace ravlo
