#include "gui/common/look.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QVariant>

// The resources of the static library are registered by hand: nothing else references them.
static void init_ravlo_resources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(ravlo);
        return true;
    }();
    (void)registered;
}

namespace ravlo::gui {

// The rules keep the documented order. A few rules are added. QPushButton#Danger:disabled:
// an ID selector outranks the pseudo-state of QPushButton:disabled, so without it a disabled
// Danger button would still look active. A disabled look for the input fields, which the
// white field rule would otherwise draw exactly like enabled ones. And the sub-control rules
// after the input fields: once a combo or spin box has a border of its own, Qt draws its
// drop-down and step buttons as bare slivers unless they are styled as well, so they get
// raised buttons with arrow pictures from the resources, and the fields keep room for them
// on the right. The Nav padding is narrower than the other buttons' so that the longest
// badge text with its icon fits the 195 px sidebar.
const char* const XP_STYLESHEET = R"(
QWidget { font-family: "Tahoma"; font-size: 9pt; color: #111; }
QMainWindow, QDialog, QWizard { background: #d4d0c8; }
QLabel#TitleBar { background: #0a246a; color: white; padding: 7px; font-weight: bold; }
QLabel#PageTitle { color: #0a246a; font-size: 16pt; font-weight: bold; }
QLabel#Subtle { color: #4d4d4d; }
QLabel#Good { color: #176623; font-weight: bold; }
QLabel#Warning { color: #8a5100; font-weight: bold; }
QPushButton { min-height: 28px; padding: 4px 9px; background: #d4d0c8; border: 2px outset #ffffff; }
QPushButton:hover:enabled { background: #e8e5de; border-color: #ffffff #8d8a83 #8d8a83 #ffffff; }
QPushButton:pressed { border-style: inset; }
QPushButton#Primary:enabled, QPushButton[nextStep="true"]:enabled { color: white; background: #2b5797; border: 2px outset #a9c6ef; font-weight: bold; }
QPushButton#Primary:hover:enabled { background: #3b6eae; }
QPushButton[nextStep="true"]:hover:enabled { background: #3b6eae; }
QPushButton:disabled { color: #777; background: #d4d0c8; border: 2px outset #ddd; }
QPushButton#Danger { color: white; background: #b42318; border: 2px outset #efaaa4; font-weight: bold; }
QPushButton#Danger:hover:enabled { background: #d1342a; }
QPushButton#Danger:disabled { color: #777; background: #d4d0c8; border: 2px outset #ddd; font-weight: normal; }
QPushButton#Nav { text-align: left; min-height: 34px; padding: 4px 5px; }
QPushButton#Nav:hover:enabled { background: #c8d8ec; color: #0a246a; }
QPushButton#Nav:checked { background: #fff6cf; border-style: inset; color: #0a246a; font-weight: bold; }
QPushButton#Nav:checked:hover:enabled { background: #ffedaa; }
QCheckBox:hover:enabled, QRadioButton:hover:enabled { color: #0a246a; }
QLineEdit, QComboBox, QSpinBox, QTimeEdit { min-height: 26px; padding: 2px 5px; background: white; border: 2px inset white; }
QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled, QTimeEdit:disabled { color: #777; background: #d4d0c8; }
QComboBox:hover:enabled { background: #f1f6fc; border-color: #7f9db9; }
QComboBox, QSpinBox, QTimeEdit { padding-right: 22px; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 18px; background: #d4d0c8; border-width: 2px; border-style: outset; border-color: #ffffff #8d8a83 #8d8a83 #ffffff; }
QComboBox::drop-down:hover:enabled { background: #e8e5de; }
QComboBox::drop-down:on { border-style: inset; }
QComboBox::down-arrow { image: url(:/ravlo/assets/arrow-down.svg); width: 9px; height: 5px; }
QComboBox::down-arrow:disabled { image: url(:/ravlo/assets/arrow-down-disabled.svg); }
QSpinBox::up-button, QTimeEdit::up-button, QSpinBox::down-button, QTimeEdit::down-button { subcontrol-origin: padding; width: 16px; background: #d4d0c8; border-width: 2px; border-style: outset; border-color: #ffffff #8d8a83 #8d8a83 #ffffff; }
QSpinBox::up-button, QTimeEdit::up-button { subcontrol-position: top right; }
QSpinBox::down-button, QTimeEdit::down-button { subcontrol-position: bottom right; }
QSpinBox::up-button:hover:enabled, QTimeEdit::up-button:hover:enabled, QSpinBox::down-button:hover:enabled, QTimeEdit::down-button:hover:enabled { background: #e8e5de; }
QSpinBox::up-button:pressed, QTimeEdit::up-button:pressed, QSpinBox::down-button:pressed, QTimeEdit::down-button:pressed { border-style: inset; }
QSpinBox::up-arrow, QTimeEdit::up-arrow { image: url(:/ravlo/assets/arrow-up.svg); width: 9px; height: 5px; }
QSpinBox::down-arrow, QTimeEdit::down-arrow { image: url(:/ravlo/assets/arrow-down.svg); width: 9px; height: 5px; }
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off, QTimeEdit::up-arrow:disabled, QTimeEdit::up-arrow:off { image: url(:/ravlo/assets/arrow-up-disabled.svg); }
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off, QTimeEdit::down-arrow:disabled, QTimeEdit::down-arrow:off { image: url(:/ravlo/assets/arrow-down-disabled.svg); }
QTextEdit, QListWidget { background: white; border: 2px inset white; }
QListWidget::item { min-height: 30px; padding: 4px; }
QListWidget::item:selected { color: #0a246a; background: #fff6cf; border: 1px solid #c89428; }
QGroupBox { margin-top: 9px; padding-top: 12px; border: 1px solid #8e8e8e; font-weight: bold; }
QGroupBox::title { subcontrol-origin: margin; left: 7px; }
QFrame#Sidebar { background: #b7c9e2; border-right: 1px solid #6e7e91; }
QFrame#Card { background: white; border: 1px solid #7f9db9; }
QFrame#StatusGood { background: #dff3d9; border: 1px solid #5b9a54; }
QStatusBar { background: #d4d0c8; border-top: 2px groove white; }
QTableWidget { background: white; gridline-color: #dddddd; border: 1px solid #7f9db9; }
QHeaderView::section { color: white; background: #557aa9; padding: 6px; border: none; }
)";

namespace {

void repolish(QWidget* widget) {
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
}

bool is_clickable(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) != nullptr || qobject_cast<const QComboBox*>(widget) != nullptr;
}

constexpr const char* CURSOR_FILTER_PROPERTY = "_ravlo_clickable_cursor_filter";

// Tahoma is a narrow face; where it is missing, the font system's usual stand-in (DejaVu
// Sans) is about a sixth wider and pushes texts out of the sidebar and fixed-width
// columns. The condensed cut comes close to Tahoma's widths.
constexpr const char* TAHOMA_SUBSTITUTES[] = {"DejaVu Sans Condensed"};

void use_tahoma_substitute() {
    const QString tahoma = QStringLiteral("Tahoma");
    if (QFontDatabase::hasFamily(tahoma)) return;
    for (const char* substitute : TAHOMA_SUBSTITUTES) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(substitute))) {
            QFont::insertSubstitution(tahoma, QString::fromLatin1(substitute));
            return;
        }
    }
}

}  // namespace

void set_look(QWidget* widget, const QString& object_name) {
    if (widget == nullptr) return;
    widget->setObjectName(object_name);
    repolish(widget);
}

void set_next_step(QPushButton* button, bool active) {
    if (button == nullptr) return;
    const QVariant current = button->property("nextStep");
    if (current.isValid() && current.typeId() == QMetaType::Bool && current.toBool() == active) return;
    button->setProperty("nextStep", active);
    repolish(button);
}

QIcon ravlo_icon() {
    init_ravlo_resources();
    const QString path = QStringLiteral(":/ravlo/assets/ravlo.svg");
    if (!QFile::exists(path)) return {};
    return QIcon(path);
}

void apply_ravlo_branding(QApplication& application) { application.setWindowIcon(ravlo_icon()); }

void ClickableCursorFilter::apply_cursor(QWidget* widget) {
    if (widget == nullptr || !is_clickable(widget)) return;
    widget->setCursor(widget->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

bool ClickableCursorFilter::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched->isWidgetType() &&
        (type == QEvent::Show || type == QEvent::Polish || type == QEvent::EnabledChange)) {
        apply_cursor(static_cast<QWidget*>(watched));
    }
    return false;
}

ClickableCursorFilter* install_clickable_cursors(QApplication& application) {
    const QVariant held = application.property(CURSOR_FILTER_PROPERTY);
    if (auto* existing = qobject_cast<ClickableCursorFilter*>(held.value<QObject*>())) return existing;
    auto* filter = new ClickableCursorFilter(&application);
    application.installEventFilter(filter);
    application.setProperty(CURSOR_FILTER_PROPERTY, QVariant::fromValue<QObject*>(filter));
    for (QWidget* widget : QApplication::allWidgets()) ClickableCursorFilter::apply_cursor(widget);
    return filter;
}

void apply_application_look(QApplication& application) {
    init_ravlo_resources();
    use_tahoma_substitute();
    QApplication::setApplicationName(QStringLiteral("Ravlo"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    application.setStyleSheet(QString::fromUtf8(XP_STYLESHEET));
    apply_ravlo_branding(application);
    install_clickable_cursors(application);
}

}  // namespace ravlo::gui
