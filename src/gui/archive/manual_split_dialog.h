#pragma once
// ManualBundleSplitter: the modal window in which a person splits one Attention Bundle into
// Sets by hand. The ranges and ticks live in ManualSplitModel; this window shows the pages
// (thumbnails made one per event-loop turn), asks the host for a preview of exactly the split
// shown, and creates the Sets only for the split last previewed.
#include <memory>
#include <optional>

#include <QDialog>
#include <QString>

#include "gui/archive/manual_split_model.h"
#include "support/json_text.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPdfDocument;
class QPushButton;
class QTableWidget;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

class PdfPreview;

enum class SplitStatusStyle { normal, working, ready };
// The label style of a status (background, border and text colour, bold, 7 px margin).
QString split_status_style(SplitStatusStyle style);

class ManualBundleSplitter : public QDialog {
    Q_OBJECT
public:
    // source: the Attention list item (path, filename, modified_at, ...).
    ManualBundleSplitter(HostClient& client, Json source, QWidget* parent = nullptr);
    ~ManualBundleSplitter() override;

    // Every way out (Close, Esc, the window's close button, success, a load failure) ends
    // here; refused while a host request of this window runs.
    void done(int result) override;

    // State and widgets, for the page and tests.
    const Json& source() const { return source_; }
    const ManualSplitModel* model() const { return model_.get(); }
    const std::optional<Json>& preview_result() const { return preview_result_; }
    int thumbnails_done() const { return thumbnail_page_; }
    bool closing() const { return closing_; }
    QListWidget* page_list() const { return pages_; }
    QTableWidget* sets_table() const { return sets_; }
    QLabel* status_label() const { return status_; }
    QPushButton* create_set_button() const { return create_set_; }
    QPushButton* undo_button() const { return undo_; }
    QPushButton* preview_button() const { return preview_split_; }
    QPushButton* create_sets_button() const { return create_sets_; }
    QPushButton* close_button() const { return close_; }
    PdfPreview* preview() const { return preview_; }

    // The actions of the buttons (also reachable by tests).
    void create_set_ending_here();
    void undo_last_set();
    void preview_split();
    void create_sets();

private:
    void start_loading();
    void open_local(const QString& local_path);
    void load_failed(const QString& text);
    void render_next_thumbnail();
    void page_clicked(QListWidgetItem* item);
    void item_changed(QListWidgetItem* item);
    void update_item(int number);
    void refresh_table();
    void drop_preview();
    void set_status(const QString& text, SplitStatusStyle style);
    QListWidgetItem* item_of(int number) const;

    HostClient& client_;
    Json source_;
    QPdfDocument* document_ = nullptr;
    std::unique_ptr<ManualSplitModel> model_;
    std::optional<Json> preview_result_;
    std::optional<SplitSignature> preview_signature_;
    bool closing_ = false;
    int thumbnail_page_ = 0;  // 0-based: the next page to render

    QListWidget* pages_ = nullptr;
    QTableWidget* sets_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* create_set_ = nullptr;
    QPushButton* undo_ = nullptr;
    QPushButton* preview_split_ = nullptr;
    QPushButton* create_sets_ = nullptr;
    QPushButton* close_ = nullptr;
    PdfPreview* preview_ = nullptr;
};

}  // namespace ravlo::gui
