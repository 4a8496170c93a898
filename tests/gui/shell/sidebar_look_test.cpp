// The sidebar keeps its 195 px width; its buttons must still show a whole count badge.
#include "gui/shell/dashboard.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

#include "gui/shell/dashboard_model.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::show_and_expose;
using ravlo::test::wait_for_background;
using ravlo::test::wait_until;

class QuietPage : public Page {
public:
    using Page::Page;
    // The badge the Folder Merging page reports between dashboard reads.
    void report(int count) { emit attention_count_changed(count); }
};

// The width a button needs for its text and icon, in its normal or its bold (checked) face.
int needed_width(const QPushButton& button, bool bold) {
    const QString text = button.text();
    QFont face = button.font();
    const int regular = QFontMetrics(face).horizontalAdvance(text);
    face.setBold(true);
    const int heavy = QFontMetrics(face).horizontalAdvance(text);
    return button.sizeHint().width() + (bold ? heavy - regular : 0);
}

struct SidebarLookFixture : ::testing::Test {
    GuiTestHost host;
    std::unique_ptr<DashboardWindow> window;

    void SetUp() override {
        std::vector<PageEntry> pages;
        for (const char* name : {"Waiting Documents", "Attention / Review", "Folder Merging", "Quarantine"}) {
            pages.push_back({name, make_page<QuietPage>});
        }
        window = std::make_unique<DashboardWindow>(host.config(), host.client(), QStringLiteral("Archive Admin"),
                                                   std::move(pages));
        show_and_expose(*window);
        ASSERT_TRUE(wait_until([&] { return window->system_label()->text() != QStringLiteral("● Checking systems"); }));
        ASSERT_TRUE(wait_for_background());
    }
    void TearDown() override {
        wait_for_background();
        window.reset();
    }
};

TEST_F(SidebarLookFixture, LongestBadgesFitTheSidebarButtons) {
    // The window's own badge path gives Folder Merging its text and warning icon.
    static_cast<QuietPage*>(window->page(QStringLiteral("Folder Merging")))->report(999);
    QPushButton* merging = window->nav_button(QStringLiteral("Folder Merging"));
    ASSERT_NE(merging, nullptr);
    ASSERT_EQ(merging->text(), QStringLiteral("Folder Merging   (999)"));
    ASSERT_FALSE(merging->icon().isNull());

    struct Badge {
        const char* page;
        int count;
        bool checked;
    };
    const Badge badges[] = {
        {"Attention / Review", 999, false}, {"Attention / Review", 999, true}, {"Waiting Documents", 999, false},
        {"Waiting Documents", 99, true},    {"Folder Merging", 999, true},     {"Quarantine", 999, false},
    };
    for (const Badge& badge : badges) {
        const QString name = QString::fromUtf8(badge.page);
        QPushButton* button = window->nav_button(name);
        ASSERT_NE(button, nullptr) << badge.page;
        button->setText(badge_text(name, badge.count));
        button->setIcon(merging->icon());
        const int width = button->width();
        SCOPED_TRACE(button->text().toStdString() + (badge.checked ? " (checked)" : ""));
        EXPECT_EQ(width, window->nav_button(QStringLiteral("Dashboard"))->width());
        EXPECT_LE(needed_width(*button, badge.checked), width);
        // The button stays inside the 195 px sidebar.
        EXPECT_GE(button->x(), 0);
        EXPECT_LE(button->x() + width, 195);
        EXPECT_EQ(button->parentWidget()->width(), 195);
    }
}

}  // namespace
}  // namespace ravlo::gui
