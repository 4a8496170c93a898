#pragma once
// AttentionPage files one PDF into the archive by hand, in three steps: choose the source,
// find the archived Set it belongs to (index search, then the live search), and append it
// to that Set or store it beside it. In "attention" mode the source is a PDF of the host's
// Attention folder (which can also be deleted or split by hand); FollowUpPage is the same
// page in "follow_up" mode, whose source is a local PDF uploaded into the host's intake.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "gui/common/page.h"
#include "support/json_text.h"

class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace ravlo::gui {

class PdfPreview;

class AttentionPage : public Page {
    Q_OBJECT
public:
    // mode: "attention" or "follow_up".
    AttentionPage(const PageContext& context, const QString& mode = "attention", QWidget* parent = nullptr);

    // The page contract.
    void refresh() override;
    void open_page() override;
    void reset_page() override;
    bool has_source() const override { return source_.has_value(); }
    void unload_preview() override;
    void set_preview_fullscreen_state(bool fullscreen) override;

    void refresh_and_clear();

    // Actions of the buttons (also reachable by tests).
    void browse_for_pdf();
    void search();
    void browse_folders();
    void browse_or_create_folder();
    void complete_filing();
    void delete_source();
    void split_manually();
    void view_source();
    void view_target();

    // State and widgets, for the main window and tests.
    bool is_follow_up() const { return follow_up_; }
    const QString& dialog_title() const { return dialog_title_; }
    const std::optional<Json>& source() const { return source_; }
    const std::optional<Json>& target() const { return target_; }
    PdfPreview* preview() const { return preview_; }
    QLabel* summary_label() const { return summary_; }
    QLabel* source_label() const { return source_label_; }
    QLabel* target_label() const { return target_label_; }
    QLabel* plan_label() const { return plan_label_; }
    QTableWidget* source_table() const { return sources_; }
    QTableWidget* target_table() const { return targets_; }
    QLineEdit* search_box() const { return search_box_; }
    QLineEdit* folder_box() const { return folder_box_; }
    QLineEdit* filename_box() const { return filename_box_; }
    QComboBox* action_box() const { return action_box_; }
    QComboBox* page_order_box() const { return page_order_box_; }
    QPushButton* complete_button() const { return complete_; }
    QPushButton* delete_button() const { return delete_; }
    QPushButton* split_button() const { return split_; }
    QPushButton* search_button() const { return search_button_; }
    QPushButton* folder_button() const { return folder_button_; }
    QPushButton* browse_pdf_button() const { return browse_pdf_; }

private:
    void show_sources(const Json& items);
    void choose_source(int row);
    void choose_target(int row);
    void clear_set_search();
    void fill_targets(const Json& items);
    void evaluate();
    void action_changed();
    void show_remote(const std::string& path, const std::string& modified_at);
    // Runs then() once the host's archive paths are known (fetched the first time).
    void with_archive_paths(const QString& busy_message, std::function<void()> then);
    void upload(const QString& local_file);

    const bool follow_up_;
    const QString dialog_title_;
    std::optional<Json> source_;
    std::optional<Json> target_;
    std::optional<Json> archive_paths_;  // the host's archive paths reply, fetched once
    std::string pending_source_path_;
    std::optional<Json> imported_source_;
    bool resume_follow_up_on_refresh_ = false;
    std::uint64_t preview_generation_ = 0;

    QLabel* summary_ = nullptr;
    QLabel* source_label_ = nullptr;
    QLabel* target_label_ = nullptr;
    QLabel* plan_label_ = nullptr;
    QLabel* folder_label_ = nullptr;
    QLabel* filename_label_ = nullptr;
    QLabel* page_order_label_ = nullptr;
    QTableWidget* sources_ = nullptr;
    QTableWidget* targets_ = nullptr;
    QLineEdit* search_box_ = nullptr;
    QLineEdit* folder_box_ = nullptr;
    QLineEdit* filename_box_ = nullptr;
    QComboBox* action_box_ = nullptr;
    QComboBox* page_order_box_ = nullptr;
    QPushButton* complete_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* split_ = nullptr;
    QPushButton* search_button_ = nullptr;
    QPushButton* browse_sets_ = nullptr;
    QPushButton* folder_button_ = nullptr;
    QPushButton* browse_pdf_ = nullptr;
    PdfPreview* preview_ = nullptr;
};

class FollowUpPage : public AttentionPage {
    Q_OBJECT
public:
    explicit FollowUpPage(const PageContext& context, QWidget* parent = nullptr)
        : AttentionPage(context, "follow_up", parent) {}
};

}  // namespace ravlo::gui
