#include "gui/profiles/step_widgets.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/look.h"

namespace ravlo::gui {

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

std::vector<QPushButton*> button_row(QBoxLayout* into, const QStringList& texts) {
    auto* row = new QHBoxLayout;
    std::vector<QPushButton*> buttons;
    for (const QString& text : texts) {
        buttons.push_back(new QPushButton(text));
        row->addWidget(buttons.back());
    }
    row->addStretch(1);
    into->addLayout(row);
    return buttons;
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
    for (int column = 1; column < table->columnCount(); ++column) {
        table->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    return table;
}

}  // namespace ravlo::gui
