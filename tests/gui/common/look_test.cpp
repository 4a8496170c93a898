/*
 * Checks the application's look by what reaches the screen: widgets are shown, grabbed into
 * images, and chosen pixels are compared with the expected colours. Where pixels are a poor
 * witness, the tests read the palette, the cursor or the style's own sub-control rectangles
 * instead. They rely on a running QApplication that already carries the style sheet, and a window
 * is exposed before its colours or geometry are read. Several tests then switch a widget's state
 * and sample again, since the look must follow without further calls.
 */
#include "gui/common/look.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFont>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QSpinBox>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QTime>
#include <QTimeEdit>
#include <QStyleFactory>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "gui/support/gui_test.h"

namespace ravlo::gui {
namespace {

using ravlo::test::show_and_expose;

// grab renders the widget in its present state, so a colour read right after setEnabled is already
// the new one. For a button 32 pixels high the sample is at (4, 16).
QColor centre_colour(QWidget& widget) {
    const QImage image = widget.grab().toImage();
    // A point inside the border and away from the text.
    return image.pixelColor(4, image.height() / 2);
}

// Counts how often the style polishes a widget.
class CountingStyle : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style it wraps.
    CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int polishes = 0;
    // The call must reach the wrapped style, or the widget would miss its normal set-up.
    // Overriding this overload hides the ones for palettes and applications, which the
    // using-declaration below brings back.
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

// The next-step and danger colours must give way to the disabled look. All three buttons are
// disabled together, and the plain one serves as the reference for the other two.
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

    // Kept as the baseline for the last check, after the button has been disabled and enabled
    // again.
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

// Enabled fields are white; disabled ones take the grey of a button. The sample near the left edge
// falls in the text part of the time edit, not on its step buttons.
TEST(Look, DisabledFieldsDoNotLookEditable) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    auto* time = new QTimeEdit(&window);
    // The list type is spelled out because the two pointers have different types, from which no
    // common element type could be deduced.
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
    // setStyle leaves ownership with the caller, so the style is declared first and therefore
    // destroyed last.
    CountingStyle counter;  // outlives the button
    QPushButton button(QStringLiteral("Go"));
    button.setStyle(&counter);
    // Discards whatever setStyle itself counted, leaving only the work of set_next_step.
    counter.polishes = 0;
    set_next_step(&button, false);  // no property yet: counts as a change
    // One change may polish more than once, so later checks compare with this count and not with a
    // fixed number.
    const int after_first = counter.polishes;
    EXPECT_GT(after_first, 0);
    set_next_step(&button, false);
    EXPECT_EQ(counter.polishes, after_first);
    set_next_step(&button, true);
    EXPECT_GT(counter.polishes, after_first);
    EXPECT_TRUE(button.property("nextStep").toBool());
}

// Qt does not apply object name selectors again when a widget is merely renamed, so set_look has
// to refresh the style itself. The label is already on screen at the second call, which shows that
// the refresh works late as well.
TEST(Look, SetLookAppliesTheNewObjectNameAtOnce) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("● NAS"), &window);
    layout->addWidget(label);
    set_look(label, QStringLiteral("Good"));
    show_and_expose(window);
    // The palette holds the exact text colour, while pixels of the drawn glyphs are blended with
    // the background.
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x17, 0x66, 0x23));
    set_look(label, QStringLiteral("Warning"));
    EXPECT_EQ(label->objectName(), QStringLiteral("Warning"));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x8a, 0x51, 0x00));
}

TEST(Look, ClickableControlsShowThePointingHandOnlyWhileEnabled) {
    // Installing twice must give equal results, so a repeated call on the same application is
    // allowed.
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
    // A label reports its parent's cursor when it has none, so the attribute is tested: it tells
    // whether a cursor was set on the label itself.
    EXPECT_FALSE(label->testAttribute(Qt::WA_SetCursor));
}

// The style options of the field widgets, which Qt keeps protected.
struct OpenCombo : QComboBox {
    using QComboBox::initStyleOption;
};
struct OpenSpin : QSpinBox {
    using QSpinBox::initStyleOption;
};
struct OpenTime : QTimeEdit {
    using QTimeEdit::initStyleOption;
};

// The same grey that disabled buttons and fields take in the tests above.
const QColor BUTTON_FACE(0xd4, 0xd0, 0xc8);

// The darkest pixel inside a rectangle of the picture: the arrow drawn on a sub-control.
QColor darkest_in(const QImage& image, const QRect& rect) {
    // Starts at the lightest colour, so an empty rectangle yields white, which fails both the
    // enabled and the disabled arrow check. QRect's right and bottom are inclusive, hence the <=
    // in both loops.
    QColor darkest = Qt::white;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour.lightness() < darkest.lightness()) darkest = colour;
        }
    }
    return darkest;
}

// A drop-down or step button must be a real button: wide and tall enough to hit, drawn in the
// button face colour, with a clearly dark arrow while enabled and a grey one while disabled.
void expect_step_button(const QImage& image, const QRect& rect, const QString& what, bool enabled) {
    // Five rectangles pass through here for each state, so a failure has to name its button.
    SCOPED_TRACE(what.toStdString());
    EXPECT_GE(rect.width(), 14);
    EXPECT_GE(rect.height(), 9);
    // Inside its 2px border, away from the arrow in the middle.
    const QColor face = image.pixelColor(rect.left() + 3, rect.top() + 3);
    EXPECT_EQ(face, BUTTON_FACE) << face.name().toStdString();
    // Trims the border, whose dark lines would pass for an arrow. The smallest accepted button, 14
    // by 9, leaves 8 by 5 pixels to search.
    const int arrow = darkest_in(image, rect.adjusted(3, 2, -3, -2)).lightness();
    // The face has a lightness of 206, so a disabled arrow below 200 proves that something is
    // drawn there, and one above 90 that it is faded.
    if (enabled) {
        EXPECT_LT(arrow, 60);
    } else {
        EXPECT_GT(arrow, 90);
        EXPECT_LT(arrow, 200);
    }
}

// The name also becomes the suffix of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct FieldCase {
    const char* name;
    bool enabled;
};

class LookFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(LookFields, ComboAndSpinBoxesHaveFullSizedButtonsWithArrows) {
    const FieldCase field = GetParam();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Created without a parent; adding it to the layout hands it to the window, which deletes it.
    auto* combo = new OpenCombo;
    combo->addItems({QStringLiteral("Anthropic"), QStringLiteral("Another provider")});
    auto* spin = new OpenSpin;
    spin->setRange(0, 100);
    spin->setValue(50);  // both directions possible
    auto* time = new OpenTime;
    // Away from midnight, the lowest time, for the same reason as the spin box value: a step that
    // is impossible would have its arrow greyed.
    time->setTime(QTime(1, 0));
    for (QWidget* widget : std::initializer_list<QWidget*>{combo, spin, time}) {
        layout->addWidget(widget);
        widget->setEnabled(field.enabled);
    }
    window.resize(320, 160);
    show_and_expose(window);

    const QImage combo_image = combo->grab().toImage();
    QStyleOptionComboBox combo_option;
    // Copies the widget's size and state into the option, which the style needs to place the
    // sub-controls. This has to follow the showing of the window, when the layout has set the
    // final sizes.
    combo->initStyleOption(&combo_option);
    const QRect drop_down =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &combo_option, QStyle::SC_ComboBoxArrow, combo);
    expect_step_button(combo_image, drop_down, QStringLiteral("combo drop-down"), field.enabled);
    // The button fills the field's height inside its border, and the text area stays clear of it.
    EXPECT_GE(drop_down.height(), combo->height() - 6);
    const QRect text_area =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &combo_option, QStyle::SC_ComboBoxEditField, combo);
    EXPECT_LE(text_area.right(), drop_down.left());

    // Works on the common base of both boxes. The option comes from the caller, because
    // initStyleOption is reachable only through the derived types above.
    const auto check_spin = [](QAbstractSpinBox* box, const QStyleOptionSpinBox& option, const QString& what,
                               bool enabled) {
        const QImage image = box->grab().toImage();
        const QRect up = box->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, box);
        const QRect down = box->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxDown, box);
        expect_step_button(image, up, what + QStringLiteral(" up"), enabled);
        expect_step_button(image, down, what + QStringLiteral(" down"), enabled);
        EXPECT_LE(up.bottom(), down.top()) << what.toStdString();
        const QRect text_area =
            box->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, box);
        EXPECT_LE(text_area.right(), up.left()) << what.toStdString();
    };
    QStyleOptionSpinBox spin_option;
    spin->initStyleOption(&spin_option);
    check_spin(spin, spin_option, QStringLiteral("spin box"), field.enabled);
    QStyleOptionSpinBox time_option;
    time->initStyleOption(&time_option);
    check_spin(time, time_option, QStringLiteral("time edit"), field.enabled);
}

INSTANTIATE_TEST_SUITE_P(States, LookFields,
                         ::testing::Values(FieldCase{"enabled", true}, FieldCase{"disabled", false}),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// The outcome depends on the fonts installed, so both cases are covered. QFontInfo reports the
// family actually matched, whereas QFont would just repeat the one requested.
TEST(Look, MissingTahomaIsStoodInForByANarrowFace) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(9);
    const QString used = QFontInfo(font).family();
    if (QFontDatabase::hasFamily(QStringLiteral("Tahoma"))) {
        EXPECT_EQ(used, QStringLiteral("Tahoma"));
    } else {
        EXPECT_EQ(used, QStringLiteral("DejaVu Sans Condensed"));
    }
}

}  // namespace
}  // namespace ravlo::gui
