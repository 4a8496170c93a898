/*
 * Builds the page heading, button-and-table box and table that step pages have in common. The
 * functions only create and arrange widgets; Qt's parent ownership takes over once a widget sits
 * in a layout installed on its parent.
 */
#include "gui/profiles/step_widgets.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/look.h"

namespace ravlo::gui {

// The page must not have a layout yet, since Qt refuses a second one. The labels get the page as
// parent through it, and the caller appends its own widgets to the returned layout.
QVBoxLayout* step_layout(QWidget* page, const QString& title, const QString& subtitle) {
    auto* layout = new QVBoxLayout(page);
    auto* heading = new QLabel(title);
    set_look(heading, "PageTitle");
    auto* line = new QLabel(subtitle);
    line->setWordWrap(true);
    set_look(line, "Subtle");
    layout->addWidget(heading);
    layout->addWidget(line);
    return layout;
}

QGroupBox* list_box(const QString& title, QTableWidget* table, QWidget* owner, const std::vector<ListAction>& actions) {
    // Created without a parent, so the caller has to place the box; the table passed in becomes
    // its child.
    auto* box = new QGroupBox(title);
    auto* layout = new QVBoxLayout(box);
    auto* row = new QHBoxLayout;
    for (const auto& [text, action] : actions) {
        auto* button = new QPushButton(text);
        // With owner as context the connection ends when owner is destroyed, so an action that
        // captures it is not run afterwards.
        QObject::connect(button, &QPushButton::clicked, owner, action);
        row->addWidget(button);
    }
    row->addStretch(1);
    layout->addLayout(row);
    layout->addWidget(table, 1);
    return box;
}

QTableWidget* list_table(const QStringList& headers, const QString& accessible_name) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
    table->setAccessibleName(accessible_name);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Starts at 1 because column 0 takes the spare width.
    for (int column = 1; column < table->columnCount(); ++column) {
        table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    return table;
}

}  // namespace ravlo::gui
