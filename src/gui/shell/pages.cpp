// The pages of the main window, one line each, in building order: Waiting, Archive,
// Processing Profiles, Attention, Follow-up, Folder Merging, Quarantine, Settings.
// The sidebar shows them in navigation order; a page without a line here is not listed.
#include "gui/common/page.h"
#include "gui/settings/settings_page.h"

namespace ravlo::gui {

std::vector<PageEntry> page_factories() {
    return {
        {"Settings", make_page<SettingsPage>},
    };
}

}  // namespace ravlo::gui
