#pragma once
// The widgets the wizard's step pages share: a heading, a list box and a list table.
#include <functional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

class QGroupBox;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace ravlo::gui {

// The page's vertical layout, opened by its title (PageTitle) and its line below (Subtle).
QVBoxLayout* step_layout(QWidget* page, const QString& title, const QString& subtitle);
// A group box titled `title`: a left-aligned row of buttons, each running its action (in the
// context of `owner`), above the table, which takes the height left.
using ListAction = std::pair<QString, std::function<void()>>;
QGroupBox* list_box(const QString& title, QTableWidget* table, QWidget* owner, const std::vector<ListAction>& actions);
// A read-only table of whole rows: no row header, the first column stretching, the others
// sized to their contents.
QTableWidget* list_table(const QStringList& headers, const QString& accessible_name);

}  // namespace ravlo::gui
