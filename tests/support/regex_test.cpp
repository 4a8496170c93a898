/*
 * Pins down how Regex matches, replaces, splits, escapes and fails. The first test replays rows of
 * a JSON file through one object per row, and the others fix single rules with literal patterns:
 * groups, offsets, broken UTF-8, templates and limits. A Regex is built once and then queried; bad
 * patterns and bad templates raise InputError, while running out of matching effort raises
 * RuntimeFailure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/errors.h"
#include "support/regex.h"

namespace ravlo {
namespace {

// Expected results made once with Python's re (tests/data/regex/make_golden.py).
TEST(Regex, GoldenMatchesReplacementsAndSplits) {
    std::ifstream in(std::string(RAVLO_TEST_DATA_DIR) + "/regex/regex_golden.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto rows = nlohmann::json::parse(buffer.str());
    // Guards against a nearly empty file, with which the loop would pass without checking much.
    ASSERT_GT(rows.size(), 20u);
    for (const auto& row : rows) {
        const auto pattern = row.at("pattern").get<std::string>();
        const auto subject = row.at("subject").get<std::string>();
        SCOPED_TRACE(pattern + " on " + subject);
        RegexOptions options;
        options.case_insensitive = row.at("case_insensitive");
        options.multiline = row.at("multiline");
        options.dot_all = row.at("dot_all");
        const Regex rx(pattern, options);

        std::vector<std::vector<std::size_t>> spans;
        for (const RegexMatch& m : rx.find_all(subject)) spans.push_back({m.start(), m.end()});
        EXPECT_EQ(spans, row.at("spans").get<std::vector<std::vector<std::size_t>>>());
        EXPECT_EQ(rx.replace_all(subject, row.at("template").get<std::string>()), row.at("replaced").get<std::string>());
        if (!row.at("split").is_null()) {
            EXPECT_EQ(rx.split(subject), row.at("split").get<std::vector<std::string>>());
        }
        EXPECT_EQ(rx.full_match(subject).has_value(), row.at("full").get<bool>());
        const auto found = rx.search(subject);
        if (row.at("search").is_null()) {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->group(), row.at("search").get<std::string>());
        }
    }
}

TEST(Regex, NumberedAndNamedGroups) {
    const Regex rx(R"((?<day>\d{1,2})/(?<month>\d{1,2})/(?<year>\d{4})(x)?)");
    EXPECT_EQ(rx.group_count(), 4u);
    EXPECT_EQ(rx.group_names().at("year"), 3u);
    const auto m = rx.full_match("14/08/2026");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->group(1), "14");
    EXPECT_EQ(m->group("month"), "08");
    EXPECT_EQ(m->group("year"), "2026");
    EXPECT_TRUE(m->matched("year"));
    // Group 4, the trailing (x), took no part in the match. matched(), optional_group() and
    // start() tell this apart from a group that matched empty text, while group() gives "" for
    // both.
    EXPECT_FALSE(m->matched(4));
    EXPECT_EQ(m->optional_group(4), std::nullopt);
    EXPECT_EQ(m->start(4), std::string::npos);
    EXPECT_EQ(m->group(4), "");
    EXPECT_EQ(m->group("nope"), "");
    EXPECT_EQ(m->group(9), "");
    EXPECT_EQ(m->groups(), (std::vector<std::string>{"14", "08", "2026", ""}));
    EXPECT_EQ(m->start(3), 6u);
    EXPECT_FALSE(rx.full_match("14/08/2026 ").has_value());
    EXPECT_FALSE(rx.full_match("08/14/26").has_value());
    EXPECT_TRUE(rx.search(" 1/2/2025").has_value());
    EXPECT_FALSE(rx.match_start(" 1/2/2025").has_value());
    EXPECT_TRUE(rx.match_start("1/2/2025 and more").has_value());
}

TEST(Regex, FullMatchBacktracksToTheEnd) {
    const Regex rx("a|ab");
    // The end has to be demanded while matching. Taking the first match, "a", and comparing its
    // length would refuse "ab".
    EXPECT_TRUE(rx.full_match("ab").has_value());
    EXPECT_EQ(rx.search("ab")->group(), "a");
}

TEST(Regex, SearchFromAnOffsetSeesTheTextBefore) {
    const Regex rx(R"(\bx)");
    // The offset moves the start but does not cut the subject: x at 1 still has the word character
    // a before it, so \b fails. The result below counts from the start of the whole text, hence 3.
    EXPECT_FALSE(rx.search("ax", 1).has_value());
    EXPECT_EQ(rx.search("ax x", 1)->start(), 3u);
    EXPECT_FALSE(rx.search("x", 5).has_value());
}

TEST(Regex, InvalidUtf8SubjectsAreSearchedNotRefused) {
    const Regex rx(R"(\d+)");
    // The literal is split because "\xFF12" would be read as one longer hex escape.
    const std::string subject = "a\xFF" "12\xC3(34";
    const auto all = rx.find_all(subject);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].group(), "12");
    EXPECT_EQ(all[1].group(), "34");
    // Characters become dots and the stray bytes FF and C3 stay as they are: a gives one dot, 12
    // two, (34 three.
    EXPECT_EQ(Regex(".").replace_all(subject, "."), ".\xFF..\xC3...");
    // An empty pattern matches at 0, 1 and 2 here, so each invalid byte counts as one step.
    EXPECT_EQ(Regex("").find_all("\xFF\xFE").size(), 3u);
}

TEST(Regex, Replacements) {
    const Regex rx(R"((\w+)@(\w+))");
    // $2 gives b, $$ a plain $, and ${1} gives a. The braces keep the 0 that follows from being
    // read as part of group number 10.
    EXPECT_EQ(rx.replace_all("a@b c@d", "$2$$${1}0"), "b$a0 d$c0");
    EXPECT_EQ(rx.replace_all_literal("a@b c@d", "$1"), "$1 $1");
    EXPECT_EQ(rx.replace_all("a@b", [](const RegexMatch& m) { return m.group(2) + "!" + m.group(1); }), "b!a");
    EXPECT_EQ(rx.replace_all("none here", "x"), "none here");
    EXPECT_EQ(rx.replace_all("a@b", "cost $"), "cost $");
    EXPECT_THROW(rx.replace_all("a@b", "$3"), InputError);
    EXPECT_THROW(rx.replace_all("a@b", "${name}"), InputError);
    EXPECT_THROW(rx.replace_all("a@b", "${1"), InputError);
}

TEST(Regex, CaseInsensitiveIsUnicode) {
    RegexOptions caseless;
    caseless.case_insensitive = true;
    EXPECT_TRUE(Regex("ÉCOLE", caseless).full_match("école").has_value());
    EXPECT_TRUE(Regex("σ", caseless).full_match("Σ").has_value());
    EXPECT_FALSE(Regex("ÉCOLE").full_match("école").has_value());
    RegexOptions ascii;
    ascii.ascii = true;
    // U+0663 is an Arabic-Indic digit: \d accepts it by default and only the ascii option narrows
    // the class.
    EXPECT_FALSE(Regex(R"(\d)", ascii).contains("\u0663"));
    EXPECT_TRUE(Regex(R"(\d)").contains("\u0663"));
}

TEST(Regex, BadPatternsAreInputErrors) {
    for (const char* bad : {"(", "[a-", "a{2,1}", "(?<n>a)(?<n>b)", "\\"}) {
        EXPECT_THROW(Regex{bad}, InputError) << bad;
    }
    try {
        Regex rx("ab(");
        FAIL();
    } catch (const InputError& e) {
        // The offset points at the end of the three-character pattern, where the closing
        // parenthesis was still expected.
        EXPECT_NE(std::string(e.what()).find("offset 3"), std::string::npos) << e.what();
    }
}

TEST(Regex, EscapedTextMatchesLiterally) {
    const std::string text = "a.b*c(d)[e]{f}\\g|h?i+j^k$l é\nz";
    const Regex rx(regex_escape(text));
    EXPECT_TRUE(rx.full_match(text).has_value());
    // Only the first dot differs; left unescaped, it would match the X.
    EXPECT_FALSE(rx.contains("aXb*c(d)[e]{f}\\g|h?i+j^k$l é\nz"));
    EXPECT_TRUE(Regex(regex_escape(std::string("a\0b", 3))).full_match(std::string("a\0b", 3)).has_value());
}

TEST(Regex, OneObjectMatchesFromManyThreads) {
    const Regex rx(R"((?<word>[a-z]+)-(\d+))");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Thread 2, for example, searches for "ccc". No two threads share a word, so a group
            // taken from another thread's match is noticed.
            const std::string word(static_cast<std::size_t>(t + 1), static_cast<char>('a' + t));
            for (int i = 0; i < 500; ++i) {
                const std::string subject = "x " + word + "-" + std::to_string(i) + " y";
                const auto m = rx.search(subject);
                if (!m || m->group("word") != word || m->group(2) != std::to_string(i)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, LongLinesDoNotExhaustTheStack) {
    const std::string line(2'000'000, 'a');
    const Regex rx("(a|b)*c");
    EXPECT_FALSE(rx.contains(line.substr(0, 20000)));
    EXPECT_EQ(Regex("a+").find_all(line).size(), 1u);
    // One group repetition per character, 100000 in all, has to fit without a crash or a limit
    // error.
    const auto long_match = Regex("^(a|b)*$").search(line.substr(0, 100000));
    ASSERT_TRUE(long_match.has_value());
    EXPECT_EQ(long_match->end(), 100000u);
    // Runaway backtracking ends at the match limit with an error, not a hang or a crash.
    EXPECT_THROW(Regex("(a+)+$").contains(std::string(40, 'a') + "b"), RuntimeFailure);
    Regex original("b");
    Regex moved(std::move(original));
    EXPECT_TRUE(moved.contains("abc"));
}

}  // namespace
}  // namespace ravlo
