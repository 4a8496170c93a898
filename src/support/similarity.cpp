/*
 * Counts the code points two texts share in matching blocks and turns the count into a ratio. The
 * UTF-8 overload converts both texts and calls the UTF-32 one, which uses a fresh Matcher for the
 * comparison. The Matcher indexes b by character once, then repeatedly finds the longest block and
 * searches what remains on both sides of it. Its two row buffers are reused between searches, so a
 * search has to leave them zeroed.
 */
#include "support/similarity.h"

#include <tuple>
#include <unordered_map>
#include <vector>

#include "support/text.h"

namespace ravlo {

namespace {

struct Match {
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t size = 0;
};

class Matcher {
public:
    Matcher(const std::u32string& a, const std::u32string& b) : a_(a), b_(b), prev_(b.size() + 1, 0), cur_(b.size() + 1, 0) {
        for (std::size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(j);
        if (b.size() >= 200) {
            // With 250 characters in b the limit is 250 / 100 + 1 = 3, so a character found four
            // times loses its index entry.
            const std::size_t limit = b.size() / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > limit) it = b2j_.erase(it); else ++it;
            }
        }
    }

    // The longest block a[i, i+k) == b[j, j+k) inside the given ranges; of several longest,
    // the one starting earliest in a, then earliest in b. Popular characters cannot be part of
    // the core match, which is then grown over equal characters at both ends.
    Match find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        Match best{alo, blo, 0};
        // prev_[j + 1] holds the length of the match ending at a[i - 1], b[j].
        std::vector<std::size_t> touched_prev;
        std::vector<std::size_t> touched_cur;
        for (std::size_t i = alo; i < ahi; ++i) {
            auto found = b2j_.find(a_[i]);
            if (found != b2j_.end()) {
                for (std::size_t j : found->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    // prev_[j] is the run ending at a[i - 1], b[j - 1]. For j == blo it is 0,
                    // because no slot below blo + 1 is written.
                    const std::size_t k = prev_[j] + 1;
                    cur_[j + 1] = k;
                    touched_cur.push_back(j + 1);
                    if (k > best.size) best = Match{i + 1 - k, j + 1 - k, k};
                }
            }
            // Clearing just the touched slots avoids wiping a row as long as b for each character
            // of a. After the swap cur_ is all zero again.
            for (std::size_t index : touched_prev) prev_[index] = 0;
            touched_prev.clear();
            std::swap(prev_, cur_);
            std::swap(touched_prev, touched_cur);
        }
        for (std::size_t index : touched_prev) prev_[index] = 0;

        while (best.i > alo && best.j > blo && a_[best.i - 1] == b_[best.j - 1]) {
            --best.i;
            --best.j;
            ++best.size;
        }
        while (best.i + best.size < ahi && best.j + best.size < bhi && a_[best.i + best.size] == b_[best.j + best.size]) {
            ++best.size;
        }
        return best;
    }

    std::size_t matching_characters() {
        std::size_t total = 0;
        // For "abxcd" and "abcd" the first block is "ab", the rest "xcd" / "cd" gives "cd", and
        // the total is 4. The sizes are summed, so the order in which ranges are popped does not
        // matter.
        std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue;
        queue.emplace_back(0, a_.size(), 0, b_.size());
        while (!queue.empty()) {
            const auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            const Match m = find_longest_match(alo, ahi, blo, bhi);
            if (m.size == 0) continue;
            total += m.size;
            if (alo < m.i && blo < m.j) queue.emplace_back(alo, m.i, blo, m.j);
            if (m.i + m.size < ahi && m.j + m.size < bhi) queue.emplace_back(m.i + m.size, ahi, m.j + m.size, bhi);
        }
        return total;
    }

private:
    // Held by reference: both strings must outlive the Matcher.
    const std::u32string& a_;
    const std::u32string& b_;
    std::unordered_map<char32_t, std::vector<std::size_t>> b2j_;
    std::vector<std::size_t> prev_;
    std::vector<std::size_t> cur_;
};

}  // namespace

std::size_t matching_characters(const std::u32string& a, const std::u32string& b) {
    return Matcher(a, b).matching_characters();
}

double similarity_ratio(const std::u32string& a, const std::u32string& b) {
    const std::size_t total = a.size() + b.size();
    if (total == 0) return 1.0;
    return 2.0 * static_cast<double>(matching_characters(a, b)) / static_cast<double>(total);
}

double similarity_ratio(std::string_view a, std::string_view b) {
    return similarity_ratio(to_u32(a), to_u32(b));
}

}  // namespace ravlo
