/*
 * Builds the four settings tabs and decides which of them load when shown. Switching tabs and
 * refreshing the page both end in load_tab, which acts on the AI Provider and Audit Trail tabs and
 * ignores the others.
 */
#include "gui/settings/settings_page.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/settings/ai_settings_page.h"
#include "gui/settings/audit_trail_page.h"
#include "gui/settings/task_page.h"
#include "gui/settings/update_settings_page.h"

namespace ravlo::gui {
namespace {

// These indexes must follow the order of the addTab calls in the constructor.
constexpr int AI_TAB = 0;
constexpr int AUDIT_TAB = 3;

}  // namespace

SettingsPage::SettingsPage(const PageContext& context, QWidget* parent, std::shared_ptr<const Updater> updater)
    : Page(context, parent) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel("Settings");
    title->setObjectName("PageTitle");
    layout->addWidget(title);
    tabs_ = new QTabWidget;
    ai_page_ = new AISettingsPage(client());
    update_page_ = new UpdateSettingsPage(config(), std::move(updater));
    task_page_ = new TaskPage(client(), host_role(), config().host_url);
    audit_page_ = new AuditTrailPage(client());
    tabs_->addTab(ai_page_, "AI Provider");
    tabs_->addTab(update_page_, "Updates");
    tabs_->addTab(task_page_, "Scheduled Task");
    tabs_->addTab(audit_page_, "Audit Trail");
    layout->addWidget(tabs_, 1);

    // Connected after the tabs are added: the first addTab changes the current index from -1 to 0,
    // and an earlier connection would load the AI tab during construction.
    connect(tabs_, &QTabWidget::currentChanged, this, &SettingsPage::load_tab);
    connect(update_page_, &UpdateSettingsPage::update_available, this, &Page::update_available);
}

void SettingsPage::load_tab(int index) {
    if (index == AI_TAB) ai_page_->refresh();
    if (index == AUDIT_TAB) audit_page_->refresh();
}

void SettingsPage::refresh() {
    load_tab(tabs_->currentIndex());
}

void SettingsPage::select_tab(const QString& label) {
    int index = AI_TAB;
    for (int i = 0; i < tabs_->count(); ++i) {
        if (tabs_->tabText(i) == label) index = i;
    }
    // Selecting the tab already shown emits no currentChanged, so it does not reload.
    tabs_->setCurrentIndex(index);
}

void SettingsPage::check_automatic() {
    update_page_->check_automatic();
}

}  // namespace ravlo::gui
