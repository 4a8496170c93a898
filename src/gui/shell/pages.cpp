// The pages of the main window, one line each, in building order: Waiting, Archive,
// Processing Profiles, Attention, Follow-up, Folder Merging, Quarantine, Settings.
// The sidebar shows them in navigation order; a page without a line here is not listed.
#include "gui/archive/attention_pages.h"
#include "gui/common/page.h"

namespace ravlo::gui {

std::vector<PageEntry> page_factories() {
    return {
        {"Attention / Review",
         [](const PageContext& context, QWidget* parent) -> Page* { return new AttentionPage(context, "attention", parent); }},
        {"Add Follow-up", make_page<FollowUpPage>},
    };
}

}  // namespace ravlo::gui
