#pragma once
// The Processing Profiles page: the profiles stored on the host with their type, status and
// latest version, and the way into the wizard for a new profile or the latest version of one.
#include "gui/common/page.h"

class QLabel;
class QTableWidget;

namespace ravlo::gui {

class ProcessingProfileWizard;

class ProcessingProfilesPage : public Page {
    Q_OBJECT
public:
    explicit ProcessingProfilesPage(const PageContext& context, QWidget* parent = nullptr);

    void refresh() override;
    void new_profile();
    // entry: one item of the profile list.
    void open_profile(const Json& entry);

    QTableWidget* table() const { return table_; }
    QLabel* message() const { return message_; }

signals:
    // A wizard was built and is about to run modally (tests drive it from here).
    void wizard_opened(ravlo::gui::ProcessingProfileWizard* wizard);

private:
    void show_items(const Json& reply);
    void run_wizard(ProcessingProfileWizard* wizard);

    QTableWidget* table_;
    QLabel* message_;
};

}  // namespace ravlo::gui
