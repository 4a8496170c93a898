#pragma once
// The page ranges and Skip ticks of the manual Bundle split, without widgets.
//
// Pages count from 1 here (the preview counts from 0). The person ends Sets in order, each
// from the page after the previous Set to a page they pick, and may tick pages to skip.
// What the host is asked for follows from that: the dividers (the last page of every Set but
// the last) and the skipped pages. A ticked page cannot end a Set, except the last page of
// the Bundle, so that trailing separator sheets can go back to Attention.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_text.h"

namespace ravlo::gui {

struct SplitPage {
    int number = 0;      // 1-based
    int set_number = 0;  // 0 while unassigned
    bool skipped = false;
    bool tick_editable = true;
    bool operator==(const SplitPage&) const = default;
};

struct SplitTableRow {
    std::string set;         // "Set 2"
    std::string pages;       // "4-6 (skip 5)"
    std::string page_count;  // "2"
    bool operator==(const SplitTableRow&) const = default;
};

// What a click on a page shows.
struct PageClick {
    bool create_enabled = false;
    std::string status;  // empty: the status stays as it is
};

// The outcome of an action: refused (an information text) or done (a new status).
struct SplitStep {
    bool done = false;
    std::string refusal;  // shown in an information box when not done
    std::string status;   // the new status when done
    std::optional<int> current_page;  // the page to make current afterwards (1-based), if any
};

using SplitSignature = std::pair<std::vector<int>, std::vector<int>>;  // (dividers, skipped pages)

class ManualSplitModel {
public:
    explicit ManualSplitModel(int page_count);

    int page_count() const { return static_cast<int>(pages_.size()); }
    const SplitPage& page(int number) const;
    const std::vector<std::pair<int, int>>& confirmed_ranges() const { return ranges_; }
    // The first page after the last confirmed range (1 before the first Set).
    int next_start() const;

    PageClick click(int number) const;
    // Ticks or unticks Skip; false (nothing changes) when the page's tick is fixed by a Set.
    bool set_skipped(int number, bool skipped);
    // Ends the next Set on the current page (none: no current page).
    SplitStep create_set_ending(std::optional<int> current);
    SplitStep undo_last_set();

    std::vector<int> skipped_pages() const;
    std::vector<int> dividers() const;
    SplitSignature signature() const { return {dividers(), skipped_pages()}; }
    std::vector<SplitTableRow> table_rows() const;

    // The refusal of Preview Split, empty when the split may be previewed.
    std::string preview_refusal() const;
    // Empty when the host's preview reply describes exactly the split shown here; otherwise a
    // text saying the two differ (the host counted the Bundle's pages differently).
    std::string preview_mismatch(const Json& reply) const;

private:
    SplitPage& mutable_page(int number);
    bool ends_final_range_on_skipped_page(int number) const;
    std::vector<SplitPage> pages_;
    std::vector<std::pair<int, int>> ranges_;
};

// Texts of the dialog.
std::string split_page_text(const SplitPage& page);            // "Page 4\nSet 2", "Page 5\nSKIP", ...
std::string split_page_loading_text(int number);               // "Page 4\nLoading..."
std::string split_page_background(const SplitPage& page);      // "#dcebd5", "#eadada" or "" (none)
std::string split_preview_status(const Json& reply);           // "PREVIEW COMPLETE - 2 Sets\n..."
std::string split_confirmation_text(const Json& preview, const std::string& source_path);
std::string split_complete_text(const Json& result);
// The last component of a host path, either kind of slash counting as a separator.
std::string host_path_name(const std::string& path);

}  // namespace ravlo::gui
