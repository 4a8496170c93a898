#pragma once
// The Quarantine and Recovery page: the quarantined PDFs, which can go back to their
// recorded location or to Waiting (each after a plan, a Yes/No question and the password),
// and the completed customer folder merges, which can be undone after the host's safety
// check. The page offers no permanent deletion.
#include "gui/common/page.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace ravlo::gui {

class PdfPreview;

class QuarantinePage : public Page {
    Q_OBJECT
public:
    explicit QuarantinePage(const PageContext& context, QWidget* parent = nullptr);

    void refresh() override;
    void unload_preview() override;
    void set_preview_fullscreen_state(bool fullscreen) override;
    // The recovery flow of the selected PDF: "restore_original" or "return_to_waiting".
    void recover_selected(const QString& action);
    void undo_selected_merge();

    PdfPreview* preview() const { return preview_; }
    QLabel* summary() const { return summary_; }
    QTabWidget* tabs() const { return tabs_; }
    QTableWidget* table() const { return table_; }
    QPlainTextEdit* details() const { return details_; }
    QPushButton* restore_button() const { return restore_button_; }
    QPushButton* return_button() const { return return_button_; }
    QTableWidget* merge_table() const { return merge_table_; }
    QPlainTextEdit* merge_details_box() const { return merge_details_; }
    QPushButton* undo_button() const { return undo_button_; }
    QPushButton* refresh_button() const { return refresh_button_; }

private:
    void show_quarantine(const Json& listing);
    void show_merges(const Json& listing);
    void quarantine_selection_changed();
    void merge_selection_changed();

    QLabel* summary_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPlainTextEdit* details_ = nullptr;
    QPushButton* restore_button_ = nullptr;
    QPushButton* return_button_ = nullptr;
    PdfPreview* preview_ = nullptr;
    QTableWidget* merge_table_ = nullptr;
    QPlainTextEdit* merge_details_ = nullptr;
    QPushButton* undo_button_ = nullptr;
};

}  // namespace ravlo::gui
