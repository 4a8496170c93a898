#pragma once
// The Ratcliff/Obershelp similarity ratio of two texts, on code points, exactly as
// difflib.SequenceMatcher(None, a, b).ratio(): twice the characters in matching blocks
// divided by the sum of both lengths (1.0 for two empty texts). Matching blocks come from
// the recursive longest-match search with its tie-breaks (earliest in a, then earliest in b)
// and the junk heuristic: when b has 200 or more characters, every character occurring more
// than len(b) / 100 + 1 times in b is "popular" and cannot start a match (a match may
// still grow over it).
//
// The ratio is not symmetric: `a` is the name being placed, `b` the existing one. Texts are
// compared as given; callers fold case first where they need to.
#include <string>
#include <string_view>

namespace ravlo {

double similarity_ratio(std::string_view a, std::string_view b);
double similarity_ratio(const std::u32string& a, const std::u32string& b);

// The number of characters in matching blocks (the ratio's numerator divided by two).
std::size_t matching_characters(const std::u32string& a, const std::u32string& b);

}  // namespace ravlo
