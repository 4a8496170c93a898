// The pages of the main window, one line each, in building order: Waiting, Archive,
// Processing Profiles, Attention, Follow-up, Folder Merging, Quarantine, Settings.
// The sidebar shows them in navigation order; a page without a line here is not listed.
#include "gui/common/page.h"
#include "gui/profiles/profiles_page.h"

namespace ravlo::gui {

std::vector<PageEntry> page_factories() {
    return {
        {"Processing Profiles", make_page<ProcessingProfilesPage>},
    };
}

}  // namespace ravlo::gui
