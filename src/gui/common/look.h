#pragma once
// The program-wide look of the panel's windows: the one style sheet, the object names it
// keys on, the nextStep highlight of buttons, the window icon and the pointing-hand
// cursors on clickable controls.
//
// Object names the style sheet knows: TitleBar, PageTitle, Subtle, Good, Warning (labels);
// Primary, Danger, Nav (push buttons); Sidebar, Card, StatusGood (frames). Change an object
// name only through set_look: the style sheet is not evaluated again on its own.
#include <QIcon>
#include <QObject>
#include <QString>

class QApplication;
class QEvent;
class QPushButton;
class QWidget;

namespace ravlo::gui {

extern const char* const XP_STYLESHEET;

// Gives a widget an object name of the style sheet and repolishes it so the rules of the
// new name take effect at once (also when the name is unchanged).
void set_look(QWidget* widget, const QString& object_name);

// Switches the button's nextStep property; repolishes only when the value changes.
void set_next_step(QPushButton* button, bool active);

// The icon made from assets/ravlo.svg (empty when the file is missing).
QIcon ravlo_icon();
// Sets the application's window icon, so every window shows it.
void apply_ravlo_branding(QApplication& application);

// Pointing hand on enabled buttons, check boxes, radio buttons, tool buttons and combo boxes;
// the arrow while they are disabled.
class ClickableCursorFilter : public QObject {
    Q_OBJECT
public:
    explicit ClickableCursorFilter(QObject* parent = nullptr) : QObject(parent) {}
    static void apply_cursor(QWidget* widget);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Installs the filter once per application and returns it; later calls return the first.
ClickableCursorFilter* install_clickable_cursors(QApplication& application);

// Name "Ravlo", style Fusion, the style sheet, the icon and the cursors, before any window.
void apply_application_look(QApplication& application);

}  // namespace ravlo::gui
