// The pages of the main window, one line each, in building order: Waiting, Archive,
// Processing Profiles, Attention, Follow-up, Folder Merging, Quarantine, Settings.
// The sidebar shows them in navigation order; a page without a line here is not listed.
#include "gui/archive/attention_pages.h"
#include "gui/archive/folder_pages.h"
#include "gui/archive/operations_pages.h"
#include "gui/archive/visibility_pages.h"
#include "gui/common/page.h"
#include "gui/profiles/profiles_page.h"
#include "gui/settings/settings_page.h"

namespace ravlo::gui {

std::vector<PageEntry> page_factories() {
    return {
        {"Waiting Documents", make_page<WaitingPage>},
        {"Archive", make_page<ArchivePage>},
        {"Processing Profiles", make_page<ProcessingProfilesPage>},
        {"Attention / Review",
         [](const PageContext& context, QWidget* parent) -> Page* { return new AttentionPage(context, "attention", parent); }},
        {"Add Follow-up", make_page<FollowUpPage>},
        {"Folder Merging", make_page<CustomerFoldersPage>},
        {"Quarantine", make_page<QuarantinePage>},
        {"Settings", make_page<SettingsPage>},
    };
}

}  // namespace ravlo::gui
