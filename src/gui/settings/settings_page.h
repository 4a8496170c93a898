#pragma once
// The "Settings" page of the main window: four tabs, "AI Provider", "Updates",
// "Scheduled Task" and "Audit Trail". The page loads only the tab that is shown, and only
// the AI Provider and Audit Trail tabs load on entry; the other two load by their own
// buttons.
#include <memory>

#include <QString>

#include "gui/common/page.h"

class QTabWidget;

namespace ravlo::gui {

class AISettingsPage;
class AuditTrailPage;
class TaskPage;
class Updater;
class UpdateSettingsPage;

class SettingsPage : public Page {
    Q_OBJECT
public:
    // updater: nullptr uses the build's update site (tests give their own).
    explicit SettingsPage(const PageContext& context, QWidget* parent = nullptr,
                          std::shared_ptr<const Updater> updater = nullptr);

    void refresh() override;
    // Shows the tab of that label; an unknown label shows "AI Provider".
    void select_tab(const QString& label) override;
    void check_automatic() override;

    QTabWidget* tabs() const { return tabs_; }
    AISettingsPage* ai_page() const { return ai_page_; }
    UpdateSettingsPage* update_page() const { return update_page_; }
    TaskPage* task_page() const { return task_page_; }
    AuditTrailPage* audit_page() const { return audit_page_; }

private:
    void load_tab(int index);

    QTabWidget* tabs_ = nullptr;
    AISettingsPage* ai_page_ = nullptr;
    UpdateSettingsPage* update_page_ = nullptr;
    TaskPage* task_page_ = nullptr;
    AuditTrailPage* audit_page_ = nullptr;
};

}  // namespace ravlo::gui
