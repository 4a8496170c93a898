#pragma once
// The Waiting Documents and Archive pages: read-mostly views of the archive as the host sees
// it. Waiting lists the Bundles in the Waiting folder, previews one and moves a ready one to
// Quarantine (plan, Yes/No, password). Archive browses the sorted archive one folder level at
// a time, searches the host's index, asks the host to rebuild it and previews any PDF listed.
//
// Every row of a table and every tree item keeps, in its first cell, the record exactly as
// the host sent it; the pages keep no other copy of the host's data.
#include "gui/common/page.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace ravlo::gui {

class PdfPreview;

class WaitingPage : public Page {
    Q_OBJECT
public:
    explicit WaitingPage(const PageContext& context, QWidget* parent = nullptr);

    void refresh() override;
    void unload_preview() override;
    void set_preview_fullscreen_state(bool fullscreen) override;
    // The flow of "Move Selected to Quarantine" for the current row.
    void move_selected_to_quarantine();

    PdfPreview* preview() const { return preview_; }
    QTableWidget* table() const { return table_; }
    QLabel* summary() const { return summary_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* quarantine_button() const { return quarantine_button_; }

private:
    void show_items(const Json& reply);
    void selection_changed();
    Json current_item() const;
    void preview_loaded(const QString& path, int pages);

    QLabel* summary_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* quarantine_button_ = nullptr;
    QTableWidget* table_ = nullptr;
    PdfPreview* preview_ = nullptr;
};

class ArchivePage : public Page {
    Q_OBJECT
public:
    explicit ArchivePage(const PageContext& context, QWidget* parent = nullptr);

    void load_root() override;
    void unload_preview() override;
    void set_preview_fullscreen_state(bool fullscreen) override;
    void search();
    void browse_folders();
    void rebuild_index();
    void jump_to(const QString& letter);

    bool root_loaded() const { return root_loaded_; }
    PdfPreview* preview() const { return preview_; }
    QLineEdit* search_box() const { return search_box_; }
    QTabWidget* tabs() const { return tabs_; }
    QTreeWidget* tree() const { return tree_; }
    QTableWidget* results() const { return results_; }
    QLabel* status() const { return status_; }
    QPushButton* search_button() const { return search_button_; }
    QPushButton* browse_button() const { return browse_button_; }
    QPushButton* rebuild_button() const { return rebuild_button_; }
    QPushButton* letter_button(QChar letter) const;
    // A folder item's contents-requested mark.
    static bool contents_requested(const QTreeWidgetItem* item);

private:
    void show_root(const Json& reply);
    void expand_folder(QTreeWidgetItem* item);
    void show_results(const Json& reply);
    void tree_selection_changed();
    void result_selection_changed();
    void add_entries(QTreeWidgetItem* parent, const Json& entries);

    bool root_loaded_ = false;
    std::uint64_t tree_epoch_ = 0;  // counts clearings of the tree
    QLineEdit* search_box_ = nullptr;
    QPushButton* search_button_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* rebuild_button_ = nullptr;
    std::vector<QPushButton*> letters_;
    QLabel* status_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QTableWidget* results_ = nullptr;
    PdfPreview* preview_ = nullptr;
};

}  // namespace ravlo::gui
