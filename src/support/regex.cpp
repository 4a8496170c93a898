// Wraps PCRE2 for UTF-8 byte strings. The constructor compiles a pattern once; after that run()
// performs each match with its own match data and copies the outcome into a RegexMatch. The
// single-match calls differ only in the start and anchoring options they hand to run().
// for_each_match() carries the repeated search, with its care for empty matches, and find_all, the
// replacements and split are built on its visits. Positions are byte offsets into the subject, and
// npos stands for a group that took no part or does not exist.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.h"

#include <pcre2.h>

#include <fmt/format.h>

#include "support/errors.h"

namespace ravlo {

namespace {

constexpr std::size_t NPOS = std::string::npos;

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return fmt::format("error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Bytes of the character at pos: a whole valid UTF-8 sequence, else one byte.
std::size_t character_length(std::string_view text, std::size_t pos) {
    // C3 A9 counts as one character of two bytes, while C3 at the very end or before a plain
    // letter counts as one byte, so a caller always moves forward.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t need = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 >= 0xE0 && b0 <= 0xEF) need = 2;
    else if (b0 >= 0xF0 && b0 <= 0xF4) need = 3;
    if (need == 0 || pos + need >= text.size()) return 1;
    for (std::size_t i = 1; i <= need; ++i) {
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 1;
    }
    return need + 1;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() {
        if (code) pcre2_code_free(code);
    }
};

// An index past the end, including the npos that index_of() gives for an unknown name, reads as
// not matched, and the text accessors below rely on that.
bool RegexMatch::matched(std::size_t group) const {
    return group < texts_.size() && texts_[group].has_value();
}

bool RegexMatch::matched(std::string_view name) const {
    return matched(index_of(name));
}

// An empty result may be an unset group or a group that matched nothing; optional_group() tells
// them apart.
std::string RegexMatch::group(std::size_t group) const {
    return matched(group) ? *texts_[group] : std::string();
}

std::string RegexMatch::group(std::string_view name) const {
    return group(index_of(name));
}

std::optional<std::string> RegexMatch::optional_group(std::size_t group) const {
    if (!matched(group)) return std::nullopt;
    return texts_[group];
}

std::optional<std::string> RegexMatch::optional_group(std::string_view name) const {
    return optional_group(index_of(name));
}

std::size_t RegexMatch::start(std::size_t group) const {
    return group < spans_.size() ? spans_[group].first : NPOS;
}

std::size_t RegexMatch::end(std::size_t group) const {
    return group < spans_.size() ? spans_[group].second : NPOS;
}

std::vector<std::string> RegexMatch::groups() const {
    std::vector<std::string> out;
    // Group 0, the whole match, is left out; unset groups keep their place as empty texts.
    for (std::size_t i = 1; i < texts_.size(); ++i) out.push_back(group(i));
    return out;
}

std::size_t RegexMatch::index_of(std::string_view name) const {
    if (!names_) return NPOS;
    const auto found = names_->find(name);
    return found == names_->end() ? NPOS : found->second;
}

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), code_(std::make_unique<Code>()) {
    // With PCRE2_MATCH_INVALID_UTF, broken bytes in a subject simply do not match instead of
    // failing the call. PCRE2_UCP makes classes such as \w and \d follow Unicode unless ascii is
    // asked for.
    std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (!options.ascii) flags |= PCRE2_UCP;
    if (options.case_insensitive) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    if (options.dot_all) flags |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags, &error,
                                &offset, nullptr);
    if (code_->code == nullptr) {
        throw InputError(fmt::format("Invalid regular expression at offset {}: {}", offset, pcre2_message(error)));
    }
    // JIT is an optimisation only; matching falls back to the interpreter without it.
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);

    auto names = std::make_shared<std::map<std::string, std::size_t, std::less<>>>();
    std::uint32_t count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code_->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code_->code, PCRE2_INFO_NAMETABLE, &table);
    for (std::uint32_t i = 0; i < count; ++i) {
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        // Each entry holds the group number in two bytes, high byte first, then the NUL-terminated
        // name: bytes 0 and 3 mean group 3.
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        names->emplace(reinterpret_cast<const char*>(entry + 2), number);
    }
    names_ = std::move(names);
}

// Defined here because destroying the held Code needs its complete type, which is defined above.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::group_count() const {
    std::uint32_t count = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &count);
    return count;
}

// The shared path of the matching calls. nullopt means no match; engine failures such as a reached
// backtracking limit throw RuntimeFailure. start may equal the subject's size, where an empty
// match is still possible.
std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, unsigned options) const {
    if (start > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
    if (!data) throw RuntimeFailure("Out of memory for a regular expression match");
    // An empty view may have no data pointer; PCRE2 wants a valid one.
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
    int rc = pcre2_match(code_->code, bytes, subject.size(), start, options, data.get(), nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        // The JIT's small machine stack ran out (long subjects): the interpreter keeps its
        // backtracking state on the heap.
        rc = pcre2_match(code_->code, bytes, subject.size(), start, options | PCRE2_NO_JIT, data.get(), nullptr);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw RuntimeFailure(fmt::format("Regular expression matching failed: {}", pcre2_message(rc)));

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t pairs = group_count() + 1;
    RegexMatch match;
    // The match shares the name table and owns its texts, so it does not depend on the subject
    // staying alive.
    match.names_ = names_;
    match.spans_.reserve(pairs);
    match.texts_.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        // rc is one more than the highest group that was set: (a)|(b) on "a" gives 2, so of three
        // pairs the last is filled with npos. A lower group that took no part is marked
        // PCRE2_UNSET.
        const bool set = i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET;
        if (!set) {
            match.spans_.emplace_back(NPOS, NPOS);
            match.texts_.emplace_back(std::nullopt);
            continue;
        }
        const std::size_t from = ovector[2 * i];
        const std::size_t to = ovector[2 * i + 1];
        match.spans_.emplace_back(from, to);
        // \K can put the start after the end; such a group reads as empty.
        match.texts_.emplace_back(to >= from ? std::string(subject.substr(from, to - from)) : std::string());
    }
    return match;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    return run(subject, start, 0);
}

bool Regex::contains(std::string_view subject) const {
    return run(subject, 0, 0).has_value();
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
    // End anchoring is part of the matching, so a|ab on "ab" goes on to the second branch instead
    // of stopping at "a".
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::optional<RegexMatch> Regex::match_start(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED);
}

// Visits matches from left to right. After an empty match the same place is tried again for a
// non-empty one before moving on; a plain search there would find the same empty match forever.
// The pattern x* on "axb" visits the empty text at 0, x from 1 to 2, and empty texts at 2 and 3.
void Regex::for_each_match(std::string_view subject, const std::function<void(const RegexMatch&)>& visit) const {
    std::size_t pos = 0;
    unsigned options = 0;
    while (pos <= subject.size()) {
        std::optional<RegexMatch> match = run(subject, pos, options);
        if (!match) {
            // A failed plain search means nothing further on can match; a failed retry says only
            // that this one place is used up.
            if (options == 0 || pos >= subject.size()) break;
            // No non-empty match at the place of the last empty one: move one character on.
            pos += character_length(subject, pos);
            options = 0;
            continue;
        }
        visit(*match);
        const std::size_t end = match->end(0);
        if (end <= match->start(0)) {
            pos = match->start(0) > end ? match->start(0) : end;
            options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        } else {
            pos = end;
            options = 0;
        }
    }
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> matches;
    for_each_match(subject, [&](const RegexMatch& m) { matches.push_back(m); });
    return matches;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& with) const {
    std::string out;
    std::size_t last = 0;
    for_each_match(subject, [&](const RegexMatch& m) {
        // last is the end of the part of the subject already dealt with; text between matches is
        // copied as it stands, and the callback's text replaces each match.
        const std::size_t start = m.start(0);
        if (start >= last) out.append(subject.substr(last, start - last));
        out += with(m);
        if (m.end(0) > last) last = m.end(0);
    });
    if (last < subject.size()) out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all_literal(std::string_view subject, std::string_view text) const {
    const std::string replacement(text);
    return replace_all(subject, [&](const RegexMatch&) { return replacement; });
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    // The template is parsed once into literal pieces and group references.
    struct Piece {
        std::string literal;
        std::size_t group = NPOS;
    };
    // Each piece is literal text followed by a group's text or, with npos, by nothing: <$1>$$
    // becomes "<" with group 1, then ">$" alone. Parsing comes before matching, so a bad reference
    // throws even when nothing matches.
    std::vector<Piece> pieces;
    std::string literal;
    const std::size_t groups = group_count();
    auto add_group = [&](std::size_t number) {
        if (number > groups) {
            throw InputError(fmt::format("The replacement refers to group {}, which the pattern lacks", number));
        }
        pieces.push_back(Piece{std::move(literal), number});
        literal.clear();
    };
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const char c = replacement[i];
        if (c != '$' || i + 1 >= replacement.size()) {
            literal.push_back(c);
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '$') {
            literal.push_back('$');
            ++i;
        } else if (next >= '0' && next <= '9') {
            std::size_t j = i + 1;
            std::size_t number = 0;
            // All following digits belong to the number: with two groups, $12 is an error and not
            // group 1 followed by a 2, for which ${1}2 is the form. Stopping once number exceeds
            // groups also rules out overflow.
            while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9' && number <= groups) {
                number = number * 10 + static_cast<std::size_t>(replacement[j] - '0');
                ++j;
            }
            add_group(number);
            i = j - 1;
        } else if (next == '{') {
            const std::size_t close = replacement.find('}', i + 2);
            if (close == std::string_view::npos) throw InputError("The replacement has an unclosed ${");
            const std::string_view name = replacement.substr(i + 2, close - i - 2);
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
                std::size_t number = 0;
                for (char d : name) {
                    number = number * 10 + static_cast<std::size_t>(d - '0');
                    if (number > groups) break;
                }
                add_group(number);
            } else {
                const auto found = names_->find(name);
                if (found == names_->end()) {
                    throw InputError(fmt::format("The replacement refers to group \"{}\", which the pattern lacks", name));
                }
                add_group(found->second);
            }
            i = close;
        } else {
            literal.push_back(c);
        }
    }
    if (!literal.empty()) pieces.push_back(Piece{std::move(literal), NPOS});
    return replace_all(subject, [&](const RegexMatch& m) {
        std::string text;
        for (const Piece& piece : pieces) {
            text += piece.literal;
            if (piece.group != NPOS) text += m.group(piece.group);
        }
        return text;
    });
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> parts;
    std::size_t last = 0;
    for_each_match(subject, [&](const RegexMatch& m) {
        // There is one part more than there are matches: a comma as pattern on "a,b," gives "a",
        // "b" and an empty last part. Captured groups are not added.
        const std::size_t start = m.start(0) >= last ? m.start(0) : last;
        parts.emplace_back(subject.substr(last, start - last));
        if (m.end(0) > last) last = m.end(0);
    });
    parts.emplace_back(subject.substr(last));
    return parts;
}

std::string regex_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are copied bare so that UTF-8 sequences stay whole; a.b becomes a\.b,
        // as a backslash before ASCII punctuation makes it literal in PCRE2.
        if (u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_') {
            out.push_back(c);
        } else if (c == '\0') {
            out += "\\x{0}";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace ravlo
