/*
 * Keeps the state of a manual split and decides which steps are allowed, with no widgets involved.
 * Each new range starts at next_start(), so the confirmed ranges run from page 1 without gaps, and
 * create_set_ending and undo_last_set work on them like a stack, changing the pages and ranges_
 * together. A preview is allowed once the ranges reach the last page; preview_mismatch then holds
 * the host's reply against the ranges and ticks. The free functions after the class methods turn
 * page state or host replies into display text.
 */
#include "gui/archive/manual_split_model.h"

#include <stdexcept>

#include "gui/common/display.h"
#include "support/text.h"

namespace ravlo::gui {

namespace {

std::string num(int value) { return std::to_string(value); }

std::string range_text(int start, int end) { return num(start) + "-" + num(end); }

// Gives nothing for a record that is no object or lacks the key. Callers compare the result
// directly with a page number, and an empty optional equals no number, so a missing field counts
// as a difference.
std::optional<std::int64_t> member_number(const Json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    return it == record.end() ? std::nullopt : whole_number(*it);
}

// Returns a reference into record, which must outlive its use. The fallback is static so that the
// reference stays valid after the return.
const Json& member_list(const Json& record, const char* key) {
    static const Json empty = Json::array();
    if (!record.is_object()) return empty;
    auto it = record.find(key);
    return it != record.end() && it->is_array() ? *it : empty;
}

}  // namespace

ManualSplitModel::ManualSplitModel(int page_count) {
    if (page_count < 1) throw std::invalid_argument("A Bundle to split has at least one page");
    pages_.reserve(static_cast<std::size_t>(page_count));
    for (int n = 1; n <= page_count; ++n) pages_.push_back(SplitPage{n});
}

// Page n sits at index n - 1. at() throws std::out_of_range for page 0 or a page past the end.
const SplitPage& ManualSplitModel::page(int number) const { return pages_.at(static_cast<std::size_t>(number - 1)); }
SplitPage& ManualSplitModel::mutable_page(int number) { return pages_.at(static_cast<std::size_t>(number - 1)); }

// Once all pages are assigned this is one past the last page, for example 11 for 10 pages, so no
// page can qualify as the end of another Set.
int ManualSplitModel::next_start() const { return ranges_.empty() ? 1 : ranges_.back().second + 1; }

// Lets a ticked last page end the final Set if at least one page of that Set is unticked. With 6
// pages, 1-3 confirmed and 6 ticked, the Set 4-6 is allowed while 4 or 5 is unticked; with 4, 5
// and 6 all ticked it would be empty.
bool ManualSplitModel::ends_final_range_on_skipped_page(int number) const {
    if (number != page_count() || number < next_start()) return false;
    const SplitPage& last = page(number);
    if (!last.skipped || last.set_number != 0) return false;
    for (int n = next_start(); n <= number; ++n)
        if (!page(n).skipped) return true;
    return false;
}

PageClick ManualSplitModel::click(int number) const {
    const SplitPage& p = page(number);
    const int start = next_start();
    const int k = static_cast<int>(ranges_.size()) + 1;
    const std::string will_contain = "Set " + num(k) + " will contain pages " + range_text(start, number) +
                                     ". Click Create Set Ending Here to confirm.";
    if (p.set_number != 0) return {false, "Page " + num(number) + " belongs to Set " + num(p.set_number) + "."};
    if (p.skipped) {
        if (ends_final_range_on_skipped_page(number)) return {true, will_contain};
        return {false, "Page " + num(number) + " will be skipped and retained in Attention."};
    }
    if (number >= start) return {true, will_contain};
    return {false, {}};
}

// The set number alone can't tell whether a tick is fixed, because a ticked page inside a
// confirmed range keeps set_number 0. tick_editable covers those pages too.
bool ManualSplitModel::set_skipped(int number, bool skipped) {
    SplitPage& p = mutable_page(number);
    if (p.set_number != 0 || !p.tick_editable) return false;
    p.skipped = skipped;
    return true;
}

SplitStep ManualSplitModel::create_set_ending(std::optional<int> current) {
    if (!current || *current < 1 || *current > page_count()) return {false, "Select the last page of the next Set.", {}, {}};
    const int start = next_start();
    const int end = *current;
    const int k = static_cast<int>(ranges_.size()) + 1;
    const SplitPage& last = page(end);
    // Refuses pages inside confirmed ranges and ticked pages. The start test is needed as well as
    // the set number, since skipped pages of earlier ranges carry no number.
    if (end < start || last.set_number != 0 || (last.skipped && !ends_final_range_on_skipped_page(end))) {
        // What reaches this refusal is a ticked last page with every page since the previous Set
        // ticked too. With 5 pages, 1-3 confirmed and 4 and 5 ticked, the way out is to undo Set 1
        // and end it on page 5.
        if (end >= start && last.set_number == 0 && end == page_count())
            return {false, "Set " + num(k) + " would contain only skipped pages. Undo the last Set and end it on page " +
                               num(page_count()) + " instead.", {}, {}};
        return {false, "Select page " + num(start) + " or a later unassigned page that is not skipped.", {}, {}};
    }
    ranges_.emplace_back(start, end);
    for (int n = start; n <= end; ++n) {
        SplitPage& p = mutable_page(n);
        // Ticked pages stay without a Set number, but their ticks are locked with the rest, so the
        // page counts of a confirmed Set can't change under it.
        if (!p.skipped) p.set_number = k;
        p.tick_editable = false;
    }
    std::string status = "Set " + num(k) + " created from pages " + range_text(start, end) + ". ";
    status += end == page_count() ? "All pages assigned - click Preview Split."
                                  : "Now select the last page of Set " + num(k + 1) + ".";
    return {true, {}, status, std::nullopt};
}

SplitStep ManualSplitModel::undo_last_set() {
    // With nothing to undo the step is not done and its refusal is empty, unlike the refusals
    // above, which carry a text.
    if (ranges_.empty()) return {};
    // Copies the pair, because pop_back destroys the element it came from.
    const auto [start, end] = ranges_.back();
    ranges_.pop_back();
    for (int n = start; n <= end; ++n) {
        SplitPage& p = mutable_page(n);
        p.set_number = 0;
        p.tick_editable = true;
    }
    const int k = static_cast<int>(ranges_.size()) + 1;
    // Ticks survive the undo and become editable again. The removed Set's last page is handed back
    // as the current page, so the person can continue from there.
    return {true, {}, "Last Set removed. Select the last page of Set " + num(k) + ".", end};
}

std::vector<int> ManualSplitModel::skipped_pages() const {
    std::vector<int> pages;
    for (const SplitPage& p : pages_)
        if (p.skipped) pages.push_back(p.number);
    return pages;
}

std::vector<int> ManualSplitModel::dividers() const {
    std::vector<int> result;
    // Written as i + 1 < size() because size() - 1 would wrap round when there are no ranges.
    // Ranges 1-3, 4-6 and 7-10 give the dividers 3 and 6.
    for (std::size_t i = 0; i + 1 < ranges_.size(); ++i) result.push_back(ranges_[i].second);
    return result;
}

std::vector<SplitTableRow> ManualSplitModel::table_rows() const {
    std::vector<SplitTableRow> rows;
    int i = 0;
    for (const auto& [start, end] : ranges_) {
        std::vector<std::string> ticked;
        for (int n = start; n <= end; ++n)
            if (page(n).skipped) ticked.push_back(num(n));
        std::string pages = range_text(start, end);
        if (!ticked.empty()) pages += " (skip " + join(ticked, ", ") + ")";
        // The count leaves out ticked pages: range 1-4 with 2 and 3 ticked has 4 - 2 = 2 pages.
        const int count = end - start + 1 - static_cast<int>(ticked.size());
        rows.push_back({"Set " + num(++i), pages, num(count)});
    }
    return rows;
}

std::string ManualSplitModel::preview_refusal() const {
    // The ranges have no gaps, so the end of the last one is enough to show that every page is
    // assigned.
    if (ranges_.empty() || ranges_.back().second != page_count())
        return "Create Sets until every Bundle page has been assigned.";
    return {};
}

std::string ManualSplitModel::preview_mismatch(const Json& reply) const {
    bool same = true;
    const auto host_pages = member_number(reply, "page_count");
    // A reply without a page count is not a mismatch by itself; the ranges below still have to
    // agree.
    if (host_pages && *host_pages != page_count()) same = false;
    const Json& sets = member_list(reply, "sets");
    if (sets.size() != ranges_.size()) same = false;
    // The loop is skipped after any earlier difference, which also keeps the index inside ranges_
    // when the two sizes differ.
    for (std::size_t i = 0; same && i < sets.size(); ++i) {
        if (member_number(sets[i], "start_page") != ranges_[i].first ||
            member_number(sets[i], "end_page") != ranges_[i].second)
            same = false;
    }
    // Runs of the ticked pages, as the host groups them.
    std::vector<std::pair<int, int>> runs;
    // Ticked pages come in ascending order, so comparing with the last run is enough: 2, 3 and 7
    // become 2-3 and 7-7.
    for (int n : skipped_pages()) {
        if (!runs.empty() && runs.back().second + 1 == n)
            runs.back().second = n;
        else
            runs.emplace_back(n, n);
    }
    const Json& groups = member_list(reply, "skipped_groups");
    if (groups.size() != runs.size()) same = false;
    for (std::size_t i = 0; same && i < groups.size(); ++i) {
        if (member_number(groups[i], "start_page") != runs[i].first ||
            member_number(groups[i], "end_page") != runs[i].second)
            same = false;
    }
    if (same) return {};
    std::string text = "The Ravlo Host's preview does not match the pages shown here";
    if (host_pages && *host_pages != page_count())
        text += " (the host reads " + std::to_string(*host_pages) + " pages, this window shows " + num(page_count()) + ")";
    return text + ", so the Sets would differ from what you marked. No Sets were created. "
                  "Repair or re-scan the Bundle, or file it from the Attention page.";
}

std::string split_page_loading_text(int number) { return "Page " + num(number) + "\nLoading..."; }

// A ticked page inside a confirmed range has no Set number and therefore still reads SKIP.
std::string split_page_text(const SplitPage& page) {
    if (page.set_number != 0) return "Page " + num(page.number) + "\nSet " + num(page.set_number);
    return "Page " + num(page.number) + (page.skipped ? "\nSKIP" : "\nSkip");
}

std::string split_page_background(const SplitPage& page) {
    if (page.set_number != 0) return "#dcebd5";
    return page.skipped ? "#eadada" : "";
}

std::string split_preview_status(const Json& reply) {
    const Json& sets = member_list(reply, "sets");
    std::vector<std::string> ranges;
    for (const Json& set : sets)
        ranges.push_back("Set " + member_text(set, "set_number") + ": " + member_text(set, "page_count") +
                         " page(s) from " + member_text(set, "start_page") + "-" + member_text(set, "end_page"));
    std::string text = "PREVIEW COMPLETE - " + std::to_string(sets.size()) + " Sets\n" + join(ranges, ", ") + "\n";
    const Json& groups = member_list(reply, "skipped_groups");
    if (!groups.empty()) {
        std::vector<std::string> skipped;
        for (const Json& group : groups) {
            const std::string first = member_text(group, "start_page");
            const std::string last = member_text(group, "end_page");
            skipped.push_back(first == last ? first : first + "-" + last);
        }
        text += "Skipped pages retained in Attention: " + join(skipped, ", ") + "\n";
    }
    return text + "No archive files have changed. You may now create the Sets for processing.";
}

// Both separators are accepted whatever platform this runs on, so "in\scan.pdf" and "in/scan.pdf"
// both give "scan.pdf". A path ending in a separator gives an empty name.
std::string host_path_name(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string split_confirmation_text(const Json& preview, const std::string& source_path) {
    return "Create " + std::to_string(member_list(preview, "sets").size()) + " Sets from " +
           host_path_name(source_path) +
           "?\n\nThe original PDF will be kept in Recovery. Skipped pages will remain in Attention.";
}

std::string split_complete_text(const Json& result) {
    std::string text = "Created " + member_text(result, "created_count") + " confirmed Sets in Waiting.\n\n";
    const auto skipped = member_number(result, "skipped_count");
    // The paragraph on skipped documents is left out when the count is zero or absent from the
    // result.
    if (skipped && *skipped != 0)
        text += "Retained " + member_text(result, "skipped_count") + " skipped document(s) in Attention.\n\n";
    return text + "Ravlo will use the manual boundaries during processing.\n\nRecovery: " +
           member_text(result, "recovery_folder");
}

}  // namespace ravlo::gui
