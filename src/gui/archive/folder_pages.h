#pragma once
// The Folder Merging page: customer folders with near-duplicate names, ignoring pairs that
// are not duplicates, and merging a SOURCE folder (which goes) into a DESTINATION folder
// (which stays) after a file-by-file preview, a decision for every conflict, a second
// preview with those decisions and a final Yes/No question. No AI is involved.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/archive/folder_rules.h"
#include "gui/common/page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace ravlo::gui {

class CustomerFoldersPage : public Page {
    Q_OBJECT
public:
    explicit CustomerFoldersPage(const PageContext& context, QWidget* parent = nullptr);

    void refresh() override;
    void apply_ignores();
    void reverse_direction();
    void preview_merge();
    void complete_merge();

    // The chosen folders' paths ("" for "Choose a folder").
    std::string source_path() const;
    std::string destination_path() const;
    void choose_source(const std::string& path);
    void choose_destination(const std::string& path);
    const std::optional<Json>& plan() const { return plan_; }
    const std::vector<FolderRow>& filtered_items() const { return filtered_items_; }
    // The decisions of the conflict rows, relative path -> value.
    Json decisions() const;

    QLabel* summary() const { return summary_; }
    QComboBox* source_chooser() const { return source_; }
    QComboBox* destination_chooser() const { return destination_; }
    QLabel* source_information() const { return source_information_; }
    QLabel* destination_information() const { return destination_information_; }
    QLineEdit* filter_box() const { return filter_; }
    QCheckBox* only_similar() const { return only_similar_; }
    QPushButton* apply_button() const { return apply_; }
    QTableWidget* folder_table() const { return folder_table_; }
    // The Ignore tick of a row of the folder table (nullptr for a row without a pair).
    QCheckBox* ignore_tick(int row) const;
    QLabel* plan_summary_label() const { return plan_summary_; }
    QPushButton* preview_button() const { return preview_; }
    QTableWidget* file_table() const { return file_table_; }
    // The decision chooser of a conflict row of the file table (nullptr for other rows).
    QComboBox* decision_chooser(int row) const;
    QPushButton* merge_button() const { return merge_; }
    QPushButton* refresh_button() const { return refresh_button_; }

private:
    void show_folders(const Json& reply);
    void fill_chooser(QComboBox* chooser, const std::string& keep);
    void filter_rows();
    void selection_change();
    void show_plan(const Json& plan);
    void evaluate_merge_readiness();
    void update_apply();
    const Json* listed_folder(const std::string& path) const;

    Json items_ = Json::array();
    std::vector<FolderRow> filtered_items_;
    std::vector<std::pair<QCheckBox*, FolderPair>> ignore_checks_;
    std::optional<Json> plan_;
    std::vector<std::pair<std::string, QComboBox*>> conflict_choosers_;

    QLabel* summary_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QComboBox* source_ = nullptr;
    QComboBox* destination_ = nullptr;
    QLabel* source_information_ = nullptr;
    QLabel* destination_information_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* only_similar_ = nullptr;
    QPushButton* apply_ = nullptr;
    QTableWidget* folder_table_ = nullptr;
    QLabel* plan_summary_ = nullptr;
    QPushButton* preview_ = nullptr;
    QTableWidget* file_table_ = nullptr;
    QPushButton* merge_ = nullptr;
};

}  // namespace ravlo::gui
