/*
 * Shows a profile's folders as a table, lets the person edit or browse for each path, and asks the
 * host whether the folders can be reached. load_step() keeps the folders as loaded and fills one
 * row for each in sort order; folders() reads the rows back, and both gather_step() and test_all()
 * build on it. The table is the working copy of the paths, while loaded_ serves to tell whether
 * anything was changed. Testing alters the status texts but not the draft.
 */
#include "gui/profiles/folder_locations_page.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/profiles/step_widgets.h"
#include "host/client.h"

namespace ravlo::gui {
namespace {

constexpr int PURPOSE_COLUMN = 0;
constexpr int LOCATION_COLUMN = 1;
constexpr int ACCESS_COLUMN = 2;
constexpr int BROWSE_COLUMN = 3;

}  // namespace

// A purpose without an entry in the table is shown as its raw key, so an unknown one still gets a
// readable row.
QString purpose_label(const std::string& purpose) {
    static const std::pair<const char*, const char*> LABELS[] = {
        {"incoming", "Incoming documents"}, {"archive", "Finished archive"}, {"attention", "Attention / review"},
        {"quarantine", "Quarantine"},       {"recovery", "Recovery copies"}, {"audit_backup", "Logs / audit backup"},
    };
    for (const auto& [key, label] : LABELS) {
        if (purpose == key) return label;
    }
    return QString::fromStdString(purpose);
}

FolderLocationsPage::FolderLocationsPage(HostClient& client, QWidget* parent)
    : WizardStep(parent), client_(client), table_(new QTableWidget(0, 4)),
      message_(new QLabel("No folders or files will be created from this screen.")) {
    QVBoxLayout* layout =
        step_layout(this, "Folder Locations", "Choose where bundles arrive and where completed sets are stored.");

    table_->setAccessibleName("Folder locations");
    table_->setHorizontalHeaderLabels({"Purpose", "Location", "Access", "Browse"});
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setSectionResizeMode(PURPOSE_COLUMN, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(LOCATION_COLUMN, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(ACCESS_COLUMN, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(BROWSE_COLUMN, QHeaderView::ResizeToContents);
    layout->addWidget(table_, 1);

    auto* bottom = new QHBoxLayout;
    message_->setWordWrap(true);
    auto* test = new QPushButton("Test All");
    set_look(test, "Primary");
    bottom->addWidget(message_, 1);
    bottom->addWidget(test);
    layout->addLayout(bottom);
    connect(test, &QPushButton::clicked, this, &FolderLocationsPage::test_all);
}

// Adds a row in the form the other methods rely on: the purpose is a table item, while the path
// and the access status are cell widgets that folders() and test_all() cast back to QLineEdit and
// QLabel. Changing a widget type here means changing those casts. The table owns what is placed in
// it.
void FolderLocationsPage::add_row(const FolderLocation& folder) {
    const int row = table_->rowCount();
    table_->insertRow(row);
    auto* purpose = new QTableWidgetItem(purpose_label(folder.purpose));
    // The key travels with the item because the visible label is translated wording that could not
    // be turned back into the purpose.
    purpose->setData(Qt::UserRole, QString::fromStdString(folder.purpose));
    purpose->setFlags(purpose->flags() & ~Qt::ItemIsEditable);
    table_->setItem(row, PURPOSE_COLUMN, purpose);
    auto* path = new QLineEdit(QString::fromStdString(folder.path));
    path->setAccessibleName(purpose_label(folder.purpose));
    table_->setCellWidget(row, LOCATION_COLUMN, path);
    auto* access = new QLabel("Not tested");
    set_look(access, "Subtle");
    table_->setCellWidget(row, ACCESS_COLUMN, access);
    auto* browse = new QPushButton("Browse");
    table_->setCellWidget(row, BROWSE_COLUMN, browse);
    // The lambda holds the path field itself, so it needs no row number. If the chooser returns no
    // folder, the typed path stays.
    connect(browse, &QPushButton::clicked, this, [this, path] {
        if (auto folder_path = interaction().choose_folder(this, "Choose folder", path->text())) path->setText(*folder_path);
    });
}

void FolderLocationsPage::load_step(const ProcessingProfileDraft& draft) {
    // Kept in the order and with the values of the draft, unlike the sorted copy below, so
    // gather_step() can hand it back unchanged.
    loaded_ = draft.folders;
    std::vector<FolderLocation> ordered = draft.folders;
    // A stable sort keeps folders with equal sort_order in their loaded order. gather_step()
    // repeats the same sort to compare row by row, so the two must stay alike.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const FolderLocation& a, const FolderLocation& b) { return a.sort_order < b.sort_order; });
    table_->setRowCount(0);
    for (const FolderLocation& folder : ordered) add_row(folder);
    table_->resizeRowsToContents();  // rows as tall as their path fields and Browse buttons
    message_->setText("No folders or files will be created from this screen.");
}

// Reads the current texts, tested or not, with blanks around a path removed. The order is numbered
// anew from the row position, so the first row gets 1, the second 2.
std::vector<FolderLocation> FolderLocationsPage::folders() const {
    std::vector<FolderLocation> result;
    for (int row = 0; row < table_->rowCount(); ++row) {
        const auto* path = static_cast<QLineEdit*>(table_->cellWidget(row, LOCATION_COLUMN));
        result.push_back({table_->item(row, PURPOSE_COLUMN)->data(Qt::UserRole).toString().toStdString(),
                          path->text().trimmed().toStdString(), true, row + 1});
    }
    return result;
}

// Two folders loaded with sort_order 10 and 20 come back as 10 and 20 when untouched, but as 1 and
// 2 once a path is edited, because then the rows from folders() replace them. Just purpose and
// path are compared, since the table shows nothing else of a folder.
void FolderLocationsPage::gather_step(ProcessingProfileDraft& draft) {
    std::vector<FolderLocation> rows = folders();
    // Untouched rows give back the folders as loaded (their order and flags included).
    std::vector<FolderLocation> ordered = loaded_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const FolderLocation& a, const FolderLocation& b) { return a.sort_order < b.sort_order; });
    // Differing sizes settle the question before the loop, which also keeps its index within both
    // lists.
    bool unchanged = ordered.size() == rows.size();
    for (std::size_t index = 0; unchanged && index < rows.size(); ++index) {
        unchanged = rows[index].purpose == ordered[index].purpose && rows[index].path == ordered[index].path;
    }
    draft.folders = unchanged ? loaded_ : std::move(rows);
}

// Checks the paths as they stand in the table, saved or not. A failed request puts its message
// below the table and leaves the earlier statuses in place.
void FolderLocationsPage::test_all() {
    std::vector<ProfileFolderCheck> checks;
    for (const FolderLocation& folder : folders()) checks.push_back({folder.purpose, folder.path});
    Json reply;
    try {
        reply = client_.test_processing_profile_folders(checks);
    } catch (const std::exception& error) {
        message_->setText(QString::fromStdString(error.what()));
        return;
    }
    const Json items = reply.value("items", Json::array());
    int ready = 0;
    QStringList errors;
    // Answers are matched to rows by position, so they must come in the order the checks were
    // sent. Rows beyond the end of a shorter answer keep their previous status.
    for (int row = 0; row < table_->rowCount() && row < static_cast<int>(items.size()); ++row) {
        const Json& item = items[static_cast<std::size_t>(row)];
        auto* access = static_cast<QLabel*>(table_->cellWidget(row, ACCESS_COLUMN));
        const bool is_folder = item.value("is_folder", false);
        const bool readable = item.value("readable", false);
        // Taken as Json first, so a null or another type can be ruled out before it is read as
        // text.
        const Json error = item.value("error", Json());
        // The order of the cases decides: a readable folder is ready even if an error is given,
        // and an error wins over a missing folder. A path that exists without being a readable
        // folder, and has no error, ends in the last case as "Unavailable".
        if (is_folder && readable) {
            access->setText("Ready");
            // Clears the reason an earlier test may have left on this row.
            access->setToolTip({});
            set_look(access, "Good");
            ++ready;
        } else if (error.is_string() && !error.get<std::string>().empty()) {
            // The host could not look at the folder: say why instead of proposing it.
            const QString text = QString::fromStdString(error.get<std::string>());
            access->setText("Unavailable");
            access->setToolTip(text);
            set_look(access, "Warning");
            // Both values go into one arg() call, so a percent sign and digit inside the first
            // text are not taken for a placeholder.
            errors << QString("%1: %2").arg(table_->item(row, PURPOSE_COLUMN)->text(), text);
        } else if (!item.value("exists", false)) {
            access->setText("Proposed");
            access->setToolTip({});
            set_look(access, "Warning");
        } else {
            access->setText("Unavailable");
            access->setToolTip({});
            set_look(access, "Warning");
        }
    }
    QString text = QString("%1 existing folders are reachable. No write test was performed.").arg(ready);
    // The errors are appended after arg() has filled in the number, so their text is not searched
    // for placeholders.
    if (!errors.isEmpty()) text += "\n" + errors.join("\n");
    message_->setText(text);
}

}  // namespace ravlo::gui
