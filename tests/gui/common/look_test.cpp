#include "gui/common/look.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "gui/support/gui_test.h"

namespace ravlo::gui {
namespace {

using ravlo::test::show_and_expose;

QColor centre_colour(QWidget& widget) {
    const QImage image = widget.grab().toImage();
    // A point inside the border and away from the text.
    return image.pixelColor(4, image.height() / 2);
}

// Counts how often the style polishes a widget.
class CountingStyle : public QProxyStyle {
public:
    CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int polishes = 0;
    void polish(QWidget* widget) override {
        ++polishes;
        QProxyStyle::polish(widget);
    }
    using QProxyStyle::polish;
};

TEST(Look, ApplicationCarriesNameStyleSheetAndIcon) {
    EXPECT_EQ(QApplication::applicationName(), QStringLiteral("Ravlo"));
    EXPECT_EQ(qApp->styleSheet(), QString::fromUtf8(XP_STYLESHEET));
    EXPECT_FALSE(ravlo_icon().isNull());
    EXPECT_FALSE(QApplication::windowIcon().isNull());
}

TEST(Look, DisabledNextStepButtonIsDrawnAsAnOrdinaryDisabledButton) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* plain = new QPushButton(QStringLiteral("Plain"), &window);
    auto* next = new QPushButton(QStringLiteral("Next"), &window);
    auto* danger = new QPushButton(QStringLiteral("Delete"), &window);
    set_look(danger, QStringLiteral("Danger"));
    for (QPushButton* button : {plain, next, danger}) {
        button->setFixedSize(120, 32);
        layout->addWidget(button);
    }
    set_next_step(next, true);
    show_and_expose(window);

    const QColor highlighted = centre_colour(*next);
    EXPECT_EQ(highlighted, QColor(0x2b, 0x57, 0x97)) << highlighted.name().toStdString();

    plain->setEnabled(false);
    next->setEnabled(false);
    danger->setEnabled(false);
    const QColor disabled = centre_colour(*plain);
    EXPECT_EQ(disabled, QColor(0xd4, 0xd0, 0xc8)) << disabled.name().toStdString();
    EXPECT_EQ(centre_colour(*next), disabled);
    EXPECT_EQ(centre_colour(*danger), disabled);

    // Enabled again, the highlight comes back without a further call.
    next->setEnabled(true);
    EXPECT_EQ(centre_colour(*next), highlighted);
}

TEST(Look, DisabledFieldsDoNotLookEditable) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    auto* time = new QTimeEdit(&window);
    for (QWidget* widget : std::initializer_list<QWidget*>{field, time}) {
        widget->setFixedSize(160, 30);
        layout->addWidget(widget);
    }
    show_and_expose(window);
    EXPECT_EQ(centre_colour(*field), QColor(Qt::white));
    EXPECT_EQ(centre_colour(*time), QColor(Qt::white));
    field->setEnabled(false);
    time->setEnabled(false);
    EXPECT_EQ(centre_colour(*field), QColor(0xd4, 0xd0, 0xc8)) << centre_colour(*field).name().toStdString();
    EXPECT_EQ(centre_colour(*time), QColor(0xd4, 0xd0, 0xc8)) << centre_colour(*time).name().toStdString();
}

TEST(Look, SetNextStepRepolishesOnlyOnAChange) {
    CountingStyle counter;  // outlives the button
    QPushButton button(QStringLiteral("Go"));
    button.setStyle(&counter);
    counter.polishes = 0;
    set_next_step(&button, false);  // no property yet: counts as a change
    const int after_first = counter.polishes;
    EXPECT_GT(after_first, 0);
    set_next_step(&button, false);
    EXPECT_EQ(counter.polishes, after_first);
    set_next_step(&button, true);
    EXPECT_GT(counter.polishes, after_first);
    EXPECT_TRUE(button.property("nextStep").toBool());
}

TEST(Look, SetLookAppliesTheNewObjectNameAtOnce) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("● NAS"), &window);
    layout->addWidget(label);
    set_look(label, QStringLiteral("Good"));
    show_and_expose(window);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x17, 0x66, 0x23));
    set_look(label, QStringLiteral("Warning"));
    EXPECT_EQ(label->objectName(), QStringLiteral("Warning"));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x8a, 0x51, 0x00));
}

TEST(Look, ClickableControlsShowThePointingHandOnlyWhileEnabled) {
    EXPECT_EQ(install_clickable_cursors(*qApp), install_clickable_cursors(*qApp));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* combo = new QComboBox(&window);
    auto* label = new QLabel(QStringLiteral("text"), &window);
    layout->addWidget(combo);
    layout->addWidget(label);
    show_and_expose(window);
    EXPECT_EQ(combo->cursor().shape(), Qt::PointingHandCursor);
    combo->setEnabled(false);
    EXPECT_EQ(combo->cursor().shape(), Qt::ArrowCursor);
    combo->setEnabled(true);
    EXPECT_EQ(combo->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(label->testAttribute(Qt::WA_SetCursor));
}

}  // namespace
}  // namespace ravlo::gui
