#pragma once
// Regular expressions on PCRE2 in UTF mode with Unicode classes (\d, \w, \s and case-less
// matching follow Unicode, like Python's re on str). A Regex is compiled once and is then
// safe to use from any number of threads: each call makes its own match data. Subjects that
// are not valid UTF-8 are searched too; an invalid sequence never matches anything.
// Offsets are byte offsets into the subject.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlo {

struct RegexOptions {
    bool case_insensitive = false;  // Unicode case-less matching (re.IGNORECASE)
    bool multiline = false;         // ^ and $ at line breaks (re.MULTILINE)
    bool dot_all = false;           // . matches a line break too (re.DOTALL)
    bool ascii = false;             // \d \w \s and \b only for ASCII (re.ASCII)
};

// One match: group 0 is the whole match; groups that took no part are absent.
class RegexMatch {
public:
    std::size_t group_count() const { return spans_.size(); }  // including group 0
    bool matched(std::size_t group) const;
    bool matched(std::string_view name) const;
    // The text of a group; "" when it took no part (see matched) or does not exist.
    std::string group(std::size_t group = 0) const;
    std::string group(std::string_view name) const;
    std::optional<std::string> optional_group(std::size_t group) const;
    std::optional<std::string> optional_group(std::string_view name) const;
    std::size_t start(std::size_t group = 0) const;  // npos when the group took no part
    std::size_t end(std::size_t group = 0) const;    // npos when the group took no part
    // Group 1..n as texts ("" for groups that took no part).
    std::vector<std::string> groups() const;

private:
    friend class Regex;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // (start, end); npos when unset
    std::vector<std::optional<std::string>> texts_;
    std::shared_ptr<const std::map<std::string, std::size_t, std::less<>>> names_;
    std::size_t index_of(std::string_view name) const;  // npos when unknown
};

class Regex {
public:
    // Throws InputError with PCRE2's message and offset when the pattern does not compile.
    explicit Regex(std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    const std::string& pattern() const { return pattern_; }

    // The first match at or after byte offset `start` (re.search).
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    // True when the pattern matches somewhere.
    bool contains(std::string_view subject) const;
    // A match of the whole subject (re.fullmatch).
    std::optional<RegexMatch> full_match(std::string_view subject) const;
    // A match at the start of the subject (re.match).
    std::optional<RegexMatch> match_start(std::string_view subject) const;
    // Every non-overlapping match from left to right; an empty match is tried at every
    // position, also right after a previous match (as re.finditer does).
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Every match replaced. In the template "$1", "${1}" and "${name}" insert a group
    // ("" when it took no part) and "$$" a dollar sign; other characters stand as they are.
    // Throws InputError for a reference to a group that does not exist.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    // Every match replaced by the text the function gives for it.
    std::string replace_all(std::string_view subject, const std::function<std::string(const RegexMatch&)>& with) const;
    // Every match replaced by the literal text given.
    std::string replace_all_literal(std::string_view subject, std::string_view text) const;
    // The parts between matches (re.split without groups).
    std::vector<std::string> split(std::string_view subject) const;

    std::size_t group_count() const;  // capturing groups, not counting group 0
    const std::map<std::string, std::size_t, std::less<>>& group_names() const { return *names_; }

private:
    struct Code;
    std::string pattern_;
    std::unique_ptr<Code> code_;
    std::shared_ptr<const std::map<std::string, std::size_t, std::less<>>> names_;

    std::optional<RegexMatch> run(std::string_view subject, std::size_t start, unsigned options) const;
    void for_each_match(std::string_view subject, const std::function<void(const RegexMatch&)>& visit) const;
};

// A pattern matching the text literally.
std::string regex_escape(std::string_view text);

}  // namespace ravlo
