#pragma once
// The widgets the wizard's step pages share: a heading, a row of buttons and a list table.
#include <vector>

#include <QString>
#include <QStringList>

class QBoxLayout;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace ravlo::gui {

// The page's vertical layout, opened by its title (PageTitle) and its line below (Subtle).
QVBoxLayout* step_layout(QWidget* page, const QString& title, const QString& subtitle);
// Buttons with these texts in one row, left-aligned, added to `into`.
std::vector<QPushButton*> button_row(QBoxLayout* into, const QStringList& texts);
// A read-only table of whole rows: no row header, the first column stretching, the others
// sized to their contents.
QTableWidget* list_table(const QStringList& headers, const QString& accessible_name);

}  // namespace ravlo::gui
