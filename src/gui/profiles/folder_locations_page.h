#pragma once
// Step 2: the paths of the profile's folders (one row per folder purpose of the draft) and a
// test on the host of whether each folder is there and readable. Nothing is created.
#include <vector>

#include "gui/profiles/wizard_step.h"

class QLabel;
class QTableWidget;

namespace ravlo::gui {

// The display label of a folder purpose (the key itself when it has none).
QString purpose_label(const std::string& purpose);

class FolderLocationsPage : public WizardStep {
    Q_OBJECT
public:
    explicit FolderLocationsPage(HostClient& client, QWidget* parent = nullptr);

    void load_step(const ProcessingProfileDraft& draft) override;
    void gather_step(ProcessingProfileDraft& draft) override;

    // One folder per row: purpose, trimmed path, required, sort order = row number from 1.
    std::vector<FolderLocation> folders() const;
    void test_all();

    QTableWidget* table() const { return table_; }
    QLabel* message() const { return message_; }

private:
    void add_row(const FolderLocation& folder);

    HostClient& client_;
    QTableWidget* table_;
    QLabel* message_;
    std::vector<FolderLocation> loaded_;
};

}  // namespace ravlo::gui
